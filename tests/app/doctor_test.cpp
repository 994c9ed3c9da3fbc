// The parts of --doctor that need no computer: reading the kernel's socket
// table, and the report's lines and exit status.
#include "app/doctor.h"

#include <gtest/gtest.h>

namespace pointwell::doctor {
namespace {

// Two entries on port 1978 (0x07BA): one connected (01), one listening
// (0A); and a listener on another port.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:07BA 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000  1000        0 11111 1 0\n"
    "   1: 00000000:07BA 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 22222 1 0\n"
    "   2: 00000000:07BB 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 33333 1 0\n";
// 0x1F90 is port 8080. An address takes 32 hex digits here against 8 in the table above, so the
// port does not stand at the same column in both.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000     0        0 44444 1 0\n";

// Rows 0 and 1 of kTcp share port 1978, and row 0 comes first with state 01. Getting 22222 rather
// than 11111 shows that the state is tested as well as the port.
TEST(Doctor, FindsTheListeningSocketOfAPort) {
  EXPECT_EQ(listening_inode(kTcp, 1978), 22222u);
  EXPECT_EQ(listening_inode(kTcp, 1979), 33333u);
  EXPECT_EQ(listening_inode(kTcp, 80), std::nullopt);
  EXPECT_EQ(listening_inode(kTcp6, 8080), 44444u);
  EXPECT_EQ(listening_inode("", 1978), std::nullopt);
  // The second line sits where an entry would but has no port or inode to read; it must be passed
  // over, not end in an error.
  EXPECT_EQ(listening_inode("heading\ngarbage line\n", 1978), std::nullopt);
}

TEST(Doctor, OnlyABlockingFindingFailsTheRun) {
  std::vector<Finding> findings = {
      {"input", Verdict::Works, "XTest", ""},
      {"pactl", Verdict::Limited, "not found on PATH: no volume and mute", "install it"},
      {"mDNS", Verdict::Fails, "cannot see itself", "open UDP 5353"},
  };
  EXPECT_EQ(exit_status(findings), 0);
  // The input line carries no remedy and so no arrow. A Fails finding prints [FAIL] yet leaves the
  // closing sentence favourable.
  EXPECT_EQ(render(findings),
            "[ ok ] input: XTest\n"
            "[warn] pactl: not found on PATH: no volume and mute -> install it\n"
            "[FAIL] mDNS: cannot see itself -> open UDP 5353\n"
            "This computer can serve a phone.\n");
  // Blocks prints the same [FAIL] tag as Fails, so only the closing sentence and the exit status
  // tell them apart.
  findings.push_back({"port", Verdict::Blocks, "port 1978 is used by something else: nc (pid 7)", "stop it"});
  EXPECT_EQ(exit_status(findings), 1);
  EXPECT_TRUE(
      render(findings).ends_with("[FAIL] port: port 1978 is used by something else: nc (pid 7) -> stop it\n"
                                 "This computer cannot serve a phone yet: fix the [FAIL] lines marked above.\n"));
}

}  // namespace
}  // namespace pointwell::doctor

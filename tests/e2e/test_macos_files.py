"""The files that make the macOS application and its CI job, read with real
parsers: the app's Info.plist, the LaunchAgent and the workflow."""
import os
import plistlib
import re
import unittest

import yaml

ROOT = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def configured(name, **values):
    """The template as CMake's configure_file(@ONLY) fills it."""
    with open(os.path.join(ROOT, "packaging", "macos", name), encoding="utf-8") as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@" + key + "@", value)
    left = re.findall(r"@[A-Z_]+@", text)
    if left:
        raise AssertionError("unfilled placeholders in %s: %s" % (name, left))
    return plistlib.loads(text.encode("utf-8"))


class MacosFiles(unittest.TestCase):
    def cmake_value(self, pattern):
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(pattern, f.read())
        self.assertIsNotNone(m, pattern)
        return m.group(1)

    def test_info_plist(self):
        bundle_id = self.cmake_value(r'set\(POINTWELL_BUNDLE_ID "([^"]+)"\)')
        target = self.cmake_value(r'set\(CMAKE_OSX_DEPLOYMENT_TARGET "([^"]+)"')
        info = configured("Info.plist.in", POINTWELL_BUNDLE_ID=bundle_id, PROJECT_VERSION="0.1.0",
                          CMAKE_OSX_DEPLOYMENT_TARGET=target)
        self.assertEqual(info["CFBundleIdentifier"], bundle_id)
        self.assertEqual(info["CFBundleExecutable"], "pointwell-server")
        self.assertEqual(info["CFBundlePackageType"], "APPL")
        self.assertIs(info["LSUIElement"], True)
        self.assertEqual(info["LSMinimumSystemVersion"], "14.0")
        # macOS asks for Local Network access before mDNS works, naming the
        # service types the app publishes or browses.
        self.assertIn("_tapdesk._tcp", info["NSBonjourServices"])
        self.assertTrue(info["NSLocalNetworkUsageDescription"].strip())
        self.assertTrue(info["NSAppleEventsUsageDescription"].strip())

    def test_launch_agent(self):
        agent = configured("launch-agent.plist.in", POINTWELL_BUNDLE_ID="app.pointwell.server",
                           POINTWELL_APP_PATH="/Applications/Pointwell Server.app")
        self.assertEqual(agent["Label"], "app.pointwell.server")
        self.assertEqual(agent["ProgramArguments"],
                         ["/Applications/Pointwell Server.app/Contents/MacOS/pointwell-server", "--launchd", "--serve"])
        self.assertIs(agent["RunAtLoad"], True)
        # The permission restart exits with status 0 and counts on coming back.
        self.assertIs(agent["KeepAlive"], True)

    def test_workflow(self):
        with open(os.path.join(ROOT, ".github", "workflows", "ci.yml"), encoding="utf-8") as f:
            flow = yaml.safe_load(f)
        jobs = flow["jobs"]
        self.assertEqual(set(jobs), {"linux", "macos"})
        self.assertIn("make test", [s.get("run", "") for s in jobs["linux"]["steps"]])
        self.assertEqual(jobs["macos"]["runs-on"], "macos-14")
        runs = "\n".join(s.get("run", "") for s in jobs["macos"]["steps"])
        for needed in ("scripts/install-deps", "ctest", "--check", "--qr-svg"):
            self.assertIn(needed, runs)


if __name__ == "__main__":
    unittest.main()

"""The Debian package: built with CPack from this build's configuration into
a folder of the test's own, then checked with dpkg-deb, desktop-file-validate
and lintian. It is never installed."""

import glob
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness

BUILD_DIR = os.path.dirname(os.path.abspath(harness.BINARY))


def dep5_paragraphs(text):
    """A machine-readable copyright file as a list of paragraphs, each a dict
    of field name to value; a continuation line is appended on a line of its
    own, and a line of a single "." stands for an empty one."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                stripped = line.strip()
                fields[name] += "\n" + ("" if stripped == "." else stripped)
            else:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps"):
            if not shutil.which(tool):
                raise unittest.SkipTest(tool + " is not installed (scripts/install-deps)")
        cls.out = tempfile.mkdtemp(prefix="pointwell-package-")
        done = subprocess.run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", cls.out],
                              capture_output=True, text=True, timeout=600)
        debs = glob.glob(os.path.join(cls.out, "*.deb"))
        if done.returncode != 0 or len(debs) != 1:
            raise AssertionError("cpack failed:\n" + done.stdout + done.stderr)
        cls.deb = debs[0]
        cls.tree = os.path.join(cls.out, "tree")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.tree], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def test_control_fields_and_dependencies_from_the_linked_libraries(self):
        info = subprocess.run(["dpkg-deb", "--info", self.deb], capture_output=True, text=True, check=True).stdout
        fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "pointwell-server")
        self.assertEqual(fields["Version"], "0.1.0")
        arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()
        self.assertEqual(fields["Architecture"], arch)
        self.assertTrue(os.path.basename(self.deb).startswith("pointwell-server_0.1.0_"), self.deb)
        depends = [d.strip().split(" ")[0] for d in fields["Depends"].split(",")]
        for lib in ("libc6", "libx11-6", "libxtst6", "libxrandr2", "libxfixes3", "libavahi-core7", "libturbojpeg0"):
            self.assertIn(lib, depends)

    def test_contents(self):
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        files = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            files[path] = (mode, owner)
        for path, mode in (("./usr/bin/pointwell-server", "-rwxr-xr-x"),
                           ("./usr/lib/systemd/user/pointwell-server.service", "-rw-r--r--"),
                           ("./usr/share/applications/pointwell-server.desktop", "-rw-r--r--"),
                           ("./usr/share/doc/pointwell-server/README.md", "-rw-r--r--"),
                           ("./usr/share/doc/pointwell-server/copyright", "-rw-r--r--"),
                           ("./usr/share/doc/pointwell-server/changelog.gz", "-rw-r--r--"),
                           ("./usr/share/man/man1/pointwell-server.1.gz", "-rw-r--r--")):
            self.assertEqual(files.get(path), (mode, "root/root"), path)

        tree = self.tree
        with open(os.path.join(tree, "usr/lib/systemd/user/pointwell-server.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=/usr/bin/pointwell-server --serve\n", unit)
        self.assertIn("\nRestart=on-failure\n", unit)
        self.assertIn("\nWantedBy=graphical-session.target\n", unit)
        if shutil.which("desktop-file-validate"):
            valid = subprocess.run(["desktop-file-validate",
                                    os.path.join(tree, "usr/share/applications/pointwell-server.desktop")],
                                   capture_output=True, text=True)
            self.assertEqual((valid.returncode, valid.stdout), (0, ""))
        done = subprocess.run([os.path.join(tree, "usr/bin/pointwell-server"), "--version"], capture_output=True,
                              text=True)
        self.assertEqual(done.stdout, "pointwell-server 0.1.0\n")

    def test_manual_page_from_the_programs_help_with_the_written_sections(self):
        page = os.path.join(self.tree, "usr/share/man/man1/pointwell-server.1.gz")
        with gzip.open(page, "rt", encoding="utf-8") as f:
            source = f.read()
        self.assertRegex(source, r'(?m)^\.TH POINTWELL-SERVER "1" "[^"]+" "pointwell-server 0\.1\.0" "User Commands"$')
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        shown = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                               env=dict(os.environ, MANWIDTH="200", LC_ALL="C.UTF-8", MANPAGER="cat"))
        # groff's and man's complaints about the page land on stderr.
        self.assertEqual((shown.returncode, shown.stderr), (0, ""))
        sections = {}
        for heading, body in re.findall(r"(?m)^(\S[^\n]*)\n((?:(?:[ \t][^\n]*)?\n)*)", shown.stdout):
            sections[heading] = " ".join(body.split())
        # Between the running header and footer: the generated sections, then
        # the written ones.
        headings = list(sections)[1:-1]
        self.assertEqual(headings[:4], ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS"])
        self.assertLessEqual({"PAIRING", "EXIT STATUS", "FILES"}, set(headings[4:]))
        self.assertEqual(sections["NAME"], "pointwell-server - desktop companion of the Pointwell phone app")
        self.assertEqual(sections["SYNOPSIS"], "pointwell-server [OPTIONS]")
        # Every option the packaged program knows, none that it does not.
        program = os.path.join(self.tree, "usr/bin/pointwell-server")
        usage = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(set(re.findall(r"--[a-z][a-z-]*", sections["OPTIONS"])),
                         set(re.findall(r"--[a-z][a-z-]*", usage)))
        self.assertRegex(sections["EXIT STATUS"], r"^0 .+ 1 .+ 2 An option error")
        self.assertIn("~/.config/Pointwell/config.json", sections["FILES"])
        self.assertIn("http://127.0.0.1:1979/", sections["PAIRING"])

    def test_copyright_is_the_mit_licence_of_the_source_tree(self):
        with open(os.path.join(self.tree, "usr/share/doc/pointwell-server/copyright"), encoding="utf-8") as f:
            paragraphs = dep5_paragraphs(f.read())
        self.assertEqual(paragraphs[0]["Format"],
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        files = [p for p in paragraphs if "Files" in p]
        self.assertEqual([(p["Files"], p["License"]) for p in files], [("*", "MIT")])
        self.assertRegex(files[0]["Copyright"], r"^\d{4}(-\d{4})? the Pointwell authors$")
        # The licence text once, in a paragraph of its own, word for word
        # the text of LICENSE below its title and copyright line.
        licences = [p["License"] for p in paragraphs if "License" in p and "Files" not in p]
        self.assertEqual(len(licences), 1, licences)
        short_name, text = licences[0].split("\n", 1)
        self.assertEqual(short_name, "MIT")
        with open(os.path.join(harness.ROOT, "LICENSE"), encoding="utf-8") as f:
            title, _, notice, _, source = f.read().split("\n", 4)
        self.assertEqual((title, notice), ("MIT License", "Copyright (c) 2026 the Pointwell authors"))
        self.assertEqual(text, source.strip())
        # Debian wants the terms in the copyright file only.
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        self.assertNotRegex(listing, r"(?im)/(LICEN[CS]E|COPYING)[^/\n]*$")

    def test_lintian_finds_no_error_or_warning(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed (scripts/install-deps)")
        done = subprocess.run(["lintian", "--no-tag-display-limit", self.deb], capture_output=True, text=True,
                              timeout=600)
        complaints = [line for line in done.stdout.splitlines() if line.startswith(("E:", "W:"))]
        self.assertEqual(complaints, [], done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()

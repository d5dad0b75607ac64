#!/usr/bin/env python3
"""scripts/check-layers against faults planted into a copy of src/: the copy passes, each fault
fails it with the file (and line) named, and what the layering allows still passes."""

import pathlib
import shutil
import subprocess
import tempfile
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]

# (file, text added at its end or as the whole of a new file). The report names the file and,
# for a file of the tree, the line the text starts on.
REFUSED = [
    # Linux-folder headers outside the Linux folders.
    ("src/capture/session.cpp", '#include "platform/linux/x11_connection.h"\n'),
    ("src/app/run.cpp", '#include "shell/gtk/native.h"\n'),
    ("src/base/json.cpp", '#include "base/linux/file_descriptor.h"\n'),
    # Against the arrows: upwards, into another feature, through ../ or angle brackets.
    ("src/capture/session.cpp", '#include "../app/state.h"\n'),
    ("src/capture/session.cpp", '#include "../hook/keys.h"\n'),
    ("src/toast/layout.cpp", '#include "capture/session.h"\n'),
    ("src/base/json.cpp", "#include <app/state.h>\n"),
    ("src/context/grants.cpp", "#include <shell/webview.h>\n"),
    ("src/capture/session.cpp", '#include "../../scripts/check-layers"\n'),
    # The Linux folders count as their parent.
    ("src/platform/linux/paths.cpp", '#include "../../app/state.h"\n'),
    ("src/platform/linux/paths.cpp", '#include "shell/gtk/native.h"\n'),
    ("src/base/linux/files.cpp", '#include "platform/linux/x11_connection.h"\n'),
    # System, toolkit, sound-server and codec headers.
    ("src/base/json.cpp", "#include <malloc.h>\n"),
    ("src/hook/ptt.cpp", "#include <sched.h>\n"),
    ("src/updater/log.cpp", "#include <netinet/in.h>\n"),
    ("src/hook/keys.cpp", "#include <linux/input.h>\n"),
    ("src/base/files.cpp", "#include <stdio.h>\n"),
    ("src/shell/events.cpp", "#include <glib-object.h>\n"),
    ("src/capture/audio.cpp", "#include <pipewire/pipewire.h>\n"),
    ("src/capture/encoder.cpp", "#include <libavformat/avformat.h>\n"),
    ("src/platform/desktop_entry.cpp", "#include <X11/Xlib.h>\n"),
    ("src/context/assets.cpp", "#include <pulse/pulseaudio.h>\n"),
    # However the directive is spelled.
    ("src/shell/process.cpp", "#  include   <gtk/gtk.h>\n"),
    ("src/shell/process.cpp", "#include /* the toolkit */ <gtk/gtk.h>\n"),
    ("src/shell/process.cpp", "#include \\\n  <gtk/gtk.h>\n"),
    ("src/shell/process.cpp", "#include /* the\n  toolkit */ <gtk/gtk.h>\n"),
    ("src/shell/process.cpp", "/* a comment\n */ #include <gtk/gtk.h>\n"),
    # Includes that resolve to nothing the check can place.
    ("src/base/url.cpp", '#include "base/no_such_header.h"\n'),
    ("src/capture/encoder.cpp", '#include "libavcodec/avcodec.h"\n'),
    ("src/base/url.cpp", "#include KESTRIN_HEADER\n"),
    ("src/base/url.cpp", '#include "/usr/include/malloc.h"\n'),
    # /proc and /sys paths, in every kind of string literal.
    ("src/capture/sources_list.cpp", 'const char* status = R"(/proc/self/status)";\n'),
    ("src/capture/sources_list.cpp", 'auto maps = u8R"path(/proc/self/maps)path";\n'),
    ("src/platform/primary_monitor.cpp", 'const char* cards = "/sys/class/drm";\n'),
    ("src/hook/hook.cpp", 'int n = 1\'0; const char* proc = "/proc"; char zero = \'0\';\n'),
    ("src/hook/hook.cpp", 'char quote = \'"\'; const char* proc = "/proc/self";\n'),
    # Places the check does not know.
    ("src/newthing/x.cpp", '#include "app/state.h"\n'),
    ("src/capture/detail/rows.h", "#pragma once\n"),
    ("src/stray.cpp", "int stray;\n"),
]

# What the layering allows, planted the same way: the check must keep passing.
ACCEPTED = [
    ("src/capture/session.cpp", "// #include <gtk/gtk.h> and /proc/self/status\n"),
    ("src/capture/session.cpp", "/*\n#include <gtk/gtk.h>\n*/\n"),
    ("src/capture/session.cpp",
     'const char* text = R"(\n#include <gtk/gtk.h>\n)";\nconst char* a = "/system";\n'
     'const char* b = "/procedure";\n'),
    ("src/capture/session.cpp", '#include "sources.h"\n#include <shell/webview.h>\n'),
    ("src/app/run.cpp", '#include "../capture/session.h"\n#include "build_config.h"\n'),
    ("src/shell/gtk/window.cpp",
     '#include <malloc.h>\n#include "platform/linux/x11_connection.h"\n'
     'const char* s = "/proc/self/status";\n'),
]


def run_check(root):
    return subprocess.run([root / "scripts" / "check-layers"], capture_output=True, text=True,
                          timeout=60)


class CheckLayersTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory(prefix="kestrin-layers-")
        cls.root = pathlib.Path(cls.work.name)
        shutil.copytree(REPOSITORY / "src", cls.root / "src")
        (cls.root / "scripts").mkdir()
        shutil.copy2(REPOSITORY / "scripts" / "check-layers", cls.root / "scripts")

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def planted(self, relative, text):
        """Runs the check with the text added to the file (or as a new file), then undoes it."""
        path = self.root / relative
        original = path.read_bytes() if path.exists() else None
        created = [folder for folder in path.parents if not folder.exists()]
        before = b"" if original is None else original.rstrip(b"\n") + b"\n"
        line = before.count(b"\n") + 1
        named = f"{relative}: " if original is None else f"{relative}:{line}:"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(before + text.encode())
        try:
            return run_check(self.root), named
        finally:
            if original is None:
                path.unlink()
                for folder in created:
                    folder.rmdir()
            else:
                path.write_bytes(original)

    def test_the_copy_and_the_repository_pass(self):
        for root in (self.root, REPOSITORY):
            with self.subTest(root=str(root)):
                result = run_check(root)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("keeps its layers", result.stdout)

    def test_each_planted_fault_fails_and_is_named(self):
        for relative, text in REFUSED:
            with self.subTest(file=relative, plant=text):
                result, named = self.planted(relative, text)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertTrue(result.stderr.startswith(f"layering: {named}"), result.stderr)
                self.assertIn("layering: 1 refused", result.stderr)

    def test_what_the_layers_allow_passes(self):
        for relative, text in ACCEPTED:
            with self.subTest(file=relative, plant=text):
                result, _ = self.planted(relative, text)
                self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)

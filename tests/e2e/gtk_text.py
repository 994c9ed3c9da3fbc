"""A GTK text view that prints its whole text, as a JSON string on a line of
its own, after every change: a toolkit's own editing (typed keys, Ctrl+V
pastes) observed from outside. Run with GDK_BACKEND=wayland."""
import json
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import Gtk  # noqa: E402


def changed(buffer):
    start, end = buffer.get_bounds()
    print(json.dumps(buffer.get_text(start, end, True)), flush=True)


window = Gtk.Window(title="pointwell text")
window.set_default_size(600, 400)
view = Gtk.TextView()
view.get_buffer().connect("changed", changed)
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()
view.grab_focus()
print("ready", flush=True)
Gtk.main()
sys.exit(0)

"""A window that offers the files named on its command line for dragging (text/uri-list), for
the window test to drop them on the Quillfen window with the pointer. Prints "ready" once shown.
Runs with Debian's python3-gi."""
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in sys.argv[1:]]
win = Gtk.Window(title="Drag source")
win.set_default_size(200, 200)
win.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="files"))
win.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("text/uri-list", 0, 0)], Gdk.DragAction.COPY)
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(uris))
box.connect("drag-end", lambda *a: Gtk.main_quit())
win.connect("destroy", Gtk.main_quit)
win.connect("map-event", lambda *a: print("ready", flush=True))
win.show_all()
Gtk.main()

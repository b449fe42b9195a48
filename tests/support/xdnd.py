"""A drop of files onto an X window, as a file manager makes it: the XDND protocol's source
side (enter, position, drop, the selection's text/uri-list, finished) from a window of the
test's own, for what xdotool cannot drag. Debian's python3-xlib speaks the X protocol, so
the tests run this with Debian's Python:

    /usr/bin/python3 xdnd.py DISPLAY WINDOW FILE...

It exits with 0 when the window accepted the drop and took the files, 1 otherwise.
"""

import sys
import time
import urllib.parse

from Xlib import X, display as xdisplay
from Xlib.protocol import event

XDND_VERSION = 5


def drop_files(display_name, window_id, paths, timeout=10):
    """Drops paths onto the middle of the window; answers whether the target accepted them
    (its XdndStatus) and asked for them (its selection request)."""
    d = xdisplay.Display(display_name)
    try:
        return _Drop(d, int(window_id, 0) if isinstance(window_id, str) else window_id,
                     paths).run(timeout)
    finally:
        d.close()


class _Drop:
    def __init__(self, d, window_id, paths):
        self.d = d
        self.root = d.screen().root
        self.target = d.create_resource_object("window", window_id)
        self.atom = {name: d.intern_atom(name) for name in (
            "XdndAware", "XdndEnter", "XdndPosition", "XdndStatus", "XdndDrop", "XdndFinished",
            "XdndLeave", "XdndSelection", "XdndActionCopy", "text/uri-list", "TARGETS")}
        self.uris = "".join("file://%s\r\n" % urllib.parse.quote(p) for p in paths).encode()
        self.source = self.root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent,
                                              event_mask=X.PropertyChangeMask)
        self.accepted = self.delivered = self.finished = False

    def send(self, kind, *data):
        message = event.ClientMessage(window=self.target, client_type=self.atom[kind],
                                      data=(32, (list(data) + [0] * 5)[:5]))
        self.target.send_event(message)
        self.d.flush()

    def events(self, until, timeout):
        deadline = time.monotonic() + timeout
        while not until() and time.monotonic() < deadline:
            if not self.d.pending_events():
                time.sleep(0.01)
                continue
            e = self.d.next_event()
            if e.type == X.ClientMessage and e.client_type == self.atom["XdndStatus"]:
                self.accepted = bool(e.data[1][1] & 1)
                self.status = True
            elif e.type == X.ClientMessage and e.client_type == self.atom["XdndFinished"]:
                self.finished = True
            elif e.type == X.SelectionRequest:
                self.answer(e)

    def answer(self, request):
        """The selection's owner hands over the list of files (or the types it offers)."""
        prop = request.property or request.target
        if request.target == self.atom["text/uri-list"]:
            request.requestor.change_property(prop, request.target, 8, self.uris)
            self.delivered = True
        elif request.target == self.atom["TARGETS"]:
            request.requestor.change_property(prop, self.d.intern_atom("ATOM"), 32,
                                              [self.atom["text/uri-list"]])
        else:
            prop = X.NONE
        request.requestor.send_event(event.SelectionNotify(
            time=request.time, requestor=request.requestor, selection=request.selection,
            target=request.target, property=prop))
        self.d.flush()

    def run(self, timeout):
        geometry = self.target.get_geometry()
        origin = self.target.translate_coords(self.root, 0, 0)
        x = -origin.x + geometry.width // 2
        y = -origin.y + geometry.height // 2
        source = self.source.id
        self.source.set_selection_owner(self.atom["XdndSelection"], X.CurrentTime)
        self.status = False
        self.send("XdndEnter", source, XDND_VERSION << 24, self.atom["text/uri-list"])
        self.send("XdndPosition", source, 0, (x << 16) | y, X.CurrentTime,
                  self.atom["XdndActionCopy"])
        self.events(lambda: self.status, timeout)
        if not self.accepted:
            self.send("XdndLeave", source)
            return False
        self.send("XdndDrop", source, 0, X.CurrentTime)
        self.events(lambda: self.finished, timeout)
        return self.delivered


if __name__ == "__main__":
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(0 if drop_files(sys.argv[1], sys.argv[2], sys.argv[3:]) else 1)

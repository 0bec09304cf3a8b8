"""A Python host that exits while the bridge runs and a tool is connected.

While the interpreter shuts down it ends every foreign thread that enters it: here the bridge's
reader, whose disconnect line reaches the ctypes callback after the tool's socket is closed during
the shutdown. The thread must unwind quietly and the process exit with status 0.

Usage: InterpreterExitTest.py LIBRARY
"""
import ctypes
import socket
import sys
import time

library = ctypes.CDLL(sys.argv[1])
LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p)
lines = []


@LogCallback
def on_log(level, message):
    lines.append(message.decode())


library.Log_SetCallback(on_log)
port = library.QRV_StartBridge(0, 0, None, None, 0, 0)
if port <= 0:
    sys.exit("start failed with %d" % port)
tool = socket.create_connection(("127.0.0.1", port), timeout=10)
if not tool.recv(64).startswith(b"WELCOME"):
    sys.exit("no greeting")
deadline = time.monotonic() + 10
while not any(line.startswith("Quorvane: Client connected: ") for line in lines):
    if time.monotonic() > deadline:
        sys.exit("the connect line never came")
    time.sleep(0.01)


class ClosedDuringShutdown:
    """Closes the tool when the interpreter clears this module, then gives the reader time to log."""

    def __init__(self, connection):
        self.connection = connection
        self.sleep = time.sleep

    def __del__(self):
        self.connection.close()
        self.sleep(0.5)


keeper = ClosedDuringShutdown(tool)
del tool
# The script ends here: the interpreter shuts down with the bridge running.

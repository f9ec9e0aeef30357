#!/usr/bin/env python3
"""The simulated device for tests that run under Wine.

    devsim-service.py DEVSIM LINK PORTFILE

A Windows test cannot start the simulated device (a Linux program) itself. This service
listens on the loopback interface (its port written to PORTFILE) and, for each
connection in turn, runs belvoran-devsim with the options the test asks for and
`--link LINK`, which Wine maps to the tests' COM port. The device lives as long as the
connection, or until another connection starts one: the port has room for one device,
and the newest takes it (the earlier one's record stays readable). Requests, one line each; answers one line, with bytes after "bytes N":
  start<TAB>OPTION<TAB>…   -> "ready COMn" once the device is on its terminal
  received                 -> "bytes N": all the device has recorded
  settle                   -> "bytes N": the same, once the device has taken what the
                              line holds (SIGUSR1, until it prints "settled")
  running                  -> "yes" or "no"
  stop                     -> "stopped"
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading

devsim, link, portfile = sys.argv[1], sys.argv[2], sys.argv[3]
com = os.environ.get("BELVORAN_DEVSIM_COM", "COM30")


class Device:
    def __init__(self, options, folder):
        self.record = os.path.join(folder, "received.bin")
        self.process = subprocess.Popen(
            [devsim, *options, "--link", link, "--record", self.record],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        self.path = self.process.stdout.readline().strip()

    def received(self):
        try:
            with open(self.record, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def settle(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGUSR1)
            while True:
                line = self.process.stdout.readline()
                if not line or line.strip() == b"settled":
                    break
        return self.received()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


current = None
current_lock = threading.Lock()


def serve(connection):
    global current
    device = None
    with tempfile.TemporaryDirectory() as folder, connection, connection.makefile("rb") as requests:
        try:
            for line in requests:
                request = line.rstrip(b"\r\n").decode()
                name, _, rest = request.partition("\t")
                if name == "start":
                    with current_lock:
                        if current:
                            current.stop()  # before the next one makes its link
                        device = current = Device([o for o in rest.split("\t") if o], folder)
                    answer = f"ready {com}\n".encode() if device.path else b"failed\n"
                elif name in ("received", "settle") and device:
                    data = device.received() if name == "received" else device.settle()
                    answer = b"bytes %d\n" % len(data) + data
                elif name == "running":
                    answer = b"yes\n" if device and device.process.poll() is None else b"no\n"
                elif name == "stop":
                    if device:
                        device.stop()
                    answer = b"stopped\n"
                else:
                    answer = b"unknown\n"
                connection.sendall(answer)
        except (ConnectionError, BrokenPipeError):
            pass
        finally:
            if device:
                device.stop()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(4)
with open(portfile + ".part", "w") as f:
    f.write(str(listener.getsockname()[1]))
os.rename(portfile + ".part", portfile)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()

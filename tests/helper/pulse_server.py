"""A PulseAudio server of a test's own: a null sink at 48 kHz float stereo as the default
output, reached through a socket in the test's folder. Works as root and on a machine with
no sound hardware."""

import os
import shutil
import socket
import subprocess
import time


class PulseServer:
    def __init__(self, folder, channels=2, sink=True, anonymous=True):
        self.folder = os.path.join(folder, "pulse")
        os.makedirs(self.folder, exist_ok=True)
        self.socket = os.path.join(self.folder, "native")
        self.channels = channels
        self.sink = sink
        self.anonymous = anonymous
        self.port = 0
        self.process = None

    def env(self, base=None):
        env = dict(base if base is not None else os.environ)
        env["PULSE_SERVER"] = "unix:" + self.socket if self.anonymous else "tcp:127.0.0.1:%d" % self.port
        env["PULSE_RUNTIME_PATH"] = os.path.join(self.folder, "run")
        env["PULSE_STATE_PATH"] = os.path.join(self.folder, "state")
        env["PULSE_COOKIE"] = os.path.join(self.folder, "cookie")
        return env

    def start(self):
        if shutil.which("pulseaudio") is None:
            raise RuntimeError("pulseaudio is not installed (./scripts/install-deps.sh)")
        env = self.env()
        env["HOME"] = self.folder
        channel_map = "front-left,front-right" if self.channels == 2 else \
            "front-left,front-right,front-center,lfe,rear-left,rear-right"
        args = [
            "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "-n",
            "--use-pid-file=false", "--disable-shm=false", "--log-target=stderr",
        ]
        if self.sink:
            args.append("--load=module-null-sink sink_name=tqnull rate=48000 format=float32le channels=%d "
                        "channel_map=%s" % (self.channels, channel_map))
        if self.anonymous:
            args.append("--load=module-native-protocol-unix auth-anonymous=1 socket=" + self.socket)
        else:
            # Over TCP no credentials pass, so the server wants its cookie, which clients
            # pointed at another cookie file do not have.
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                self.port = s.getsockname()[1]
            args.append("--load=module-native-protocol-tcp auth-anonymous=0 listen=127.0.0.1 port=%d auth-cookie=%s"
                        % (self.port, os.path.join(self.folder, "server-cookie")))
        self.log = open(os.path.join(self.folder, "server.log"), "w")
        self.process = subprocess.Popen(args, env=env, stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 300  # a hang guard: a busy machine starts it late, never this late
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("pulseaudio exited at start: " + open(self.log.name).read()[-2000:])
            if not self.anonymous:
                # Up once its port takes connections.
                with socket.socket() as s:
                    if s.connect_ex(("127.0.0.1", self.port)) == 0:
                        return self
                time.sleep(0.1)
                continue
            r = subprocess.run(["pactl", "info"], env=self.env(), capture_output=True, text=True)
            if r.returncode == 0 and ("Default Sink: tqnull" in r.stdout or not self.sink):
                return self
            time.sleep(0.1)
        raise RuntimeError("pulseaudio did not come up")

    def play(self, wav):
        """paplay on the default sink; returns the process (not waited for)."""
        return subprocess.Popen(["paplay", "--device=tqnull", wav], env=self.env())

    def playing(self):
        """True while some client plays into the server."""
        r = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=self.env(), capture_output=True, text=True)
        return r.returncode == 0 and r.stdout.strip() != ""

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

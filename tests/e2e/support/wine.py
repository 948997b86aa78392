"""What the Windows end-to-end tests share: the cross-built orvane.exe run under Wine (a private prefix that
scripts/build-windows.sh prepares and keeps a Wine server running for), Windows forms of the test's paths,
the Windows user's home folder inside the prefix, and small Windows stand-in programs built here with the
cross compiler.

Environment: ORVANE_WIN_BIN (orvane.exe), WINEPREFIX, ORVANE_WINE (the 64-bit loader), ORVANE_WIN_BUILD (where
stand-ins are built); ORVANE_LINUX_BIN, when set, is the Linux build of the same commit, whose results the tests
compare with."""
import hashlib
import os
import subprocess

from .core import SOURCE_DIR, ToolRun, tool_env

HERE = os.path.join(SOURCE_DIR, "tests", "windows")
WIN_BUILD = os.path.abspath(os.environ.get("ORVANE_WIN_BUILD") or os.path.join(SOURCE_DIR, "build-windows"))
EXE = os.path.abspath(os.environ.get("ORVANE_WIN_BIN") or os.path.join(WIN_BUILD, "tool", "orvane.exe"))
WINE = os.environ.get("ORVANE_WINE") or "/usr/lib/wine/wine64"
LINUX_BIN = os.environ.get("ORVANE_LINUX_BIN") or ""
CC = "x86_64-w64-mingw32-gcc-posix"


def require_wine():
    """Fails loudly (the suite must not pass without its tests) when the set-up is missing."""
    for what, ok in (("orvane.exe (%s)" % EXE, os.path.isfile(EXE)), ("Wine (%s)" % WINE, os.access(WINE, os.X_OK)),
                     ("WINEPREFIX", bool(os.environ.get("WINEPREFIX")))):
        if not ok:
            raise RuntimeError("the Windows tests need %s: run them through scripts/build-windows.sh test" % what)


def winpath(path):
    """The Windows form of a local absolute path: Wine's drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_env(env=None):
    """The environment of a Windows program: the tool's (no proxies, no steering variables), Wine quiet."""
    e = tool_env(env)
    e["WINEDEBUG"] = "-all"
    return e


def run_exe(args, env=None, timeout=180, cwd=None, exe=None):
    """Runs orvane.exe (or exe) under Wine with standard input empty; gives a ToolRun."""
    proc = subprocess.run([WINE, exe or EXE, *args], env=wine_env(env), cwd=cwd, timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True)
    return ToolRun(proc.returncode, proc.stdout, proc.stderr)


def start_exe(args, env=None, cwd=None):
    """Starts orvane.exe under Wine with its standard error piped; gives the Popen."""
    return subprocess.Popen([WINE, EXE, *args], env=wine_env(env), cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def run_linux(args, env=None, timeout=180, cwd=None):
    """The Linux build's run of the same command line, or None when no Linux build was given."""
    if not LINUX_BIN:
        return None
    proc = subprocess.run([LINUX_BIN, *args], env=tool_env(env), cwd=cwd, timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True)
    return ToolRun(proc.returncode, proc.stdout, proc.stderr)


_home = None


def windows_home():
    """The Windows user's home folder (USERPROFILE) as Wine sets it in the prefix, as a local path."""
    global _home
    if _home is None:
        out = subprocess.run([WINE, "cmd.exe", "/c", "echo %USERPROFILE%"], env=wine_env(), capture_output=True,
                             timeout=60, check=True).stdout.decode().strip()
        _home = subprocess.run([WINE, "winepath.exe", "-u", out], env=wine_env(), capture_output=True, timeout=60,
                               check=True).stdout.decode().strip()
        _home = os.path.realpath(_home)
        if not os.path.isdir(_home):
            raise RuntimeError("Wine's USERPROFILE %r is no folder here (%r)" % (out, _home))
    return _home


def standin(name):
    """The Windows stand-in program tests/windows/standins/<name>.c, cross-built (once per source text) into
    the Windows build folder; gives the .exe's local path."""
    src = os.path.join(HERE, "standins", name + ".c")
    with open(src, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:12]
    out_dir = os.path.join(WIN_BUILD, "standins", digest)
    exe = os.path.join(out_dir, name + ".exe")
    if not os.path.exists(exe):
        os.makedirs(out_dir, exist_ok=True)
        subprocess.run([CC, "-O2", "-Wall", "-Wextra", "-Werror", "-static", "-o", exe + ".tmp", src, "-lws2_32"],
                       check=True, timeout=300)
        os.replace(exe + ".tmp", exe)
    return exe

"""The package as a user installs it: a wheel built from the sources, installed into a fresh
virtual environment, and its `quorvane` command run from there against the host.

Everything is built offline: the virtual environment sees the interpreter's own setuptools,
and `wheel` (which setuptools needs to build one) comes from Debian's python3-wheel or, for an
interpreter that does not see Debian's packages, from the wheel file that python3-wheel-whl
keeps in /usr/share/python-wheels."""

import glob
import json
import os
import shutil
import subprocess
import sys
import unittest
import zipfile

from support import PACKAGE_ROOT, HostTestCase, quorvane

DEBIAN_WHEELS = "/usr/share/python-wheels"
# Generous: a virtual environment and a wheel take a while on a slow, loaded machine.
STEP_TIMEOUT = 240


def project_version():
    """The project's version as CMake has it, completed to three numbers; None by hand."""
    version = os.environ.get("QUORVANE_VERSION")
    if not version:
        return None
    parts = version.split(".")
    return ".".join(parts + ["0"] * (3 - len(parts)))


class InstallTest(HostTestCase):
    def run_step(self, *command, cwd=None):
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        # Hermetic: no user or site pip configuration, no cache, no index.
        env.update(PIP_CONFIG_FILE=os.devnull, PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        result = subprocess.run(
            list(command),
            capture_output=True,
            text=True,
            timeout=STEP_TIMEOUT,
            env=env,
            cwd=cwd or self.tmp,
        )
        self.assertEqual(
            result.returncode,
            0,
            f"{' '.join(command)} failed:\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}",
        )
        return result

    def test_wheel_installs_and_runs_from_a_virtual_environment(self):
        # A copy of what the package is made of: building writes into its folder.
        source = os.path.join(self.tmp, "source")
        os.makedirs(source)
        for name in ["pyproject.toml", "README.md"]:
            shutil.copy(os.path.join(PACKAGE_ROOT, name), source)
        shutil.copytree(
            os.path.join(PACKAGE_ROOT, "quorvane"),
            os.path.join(source, "quorvane"),
            ignore=shutil.ignore_patterns("__pycache__"),
        )
        venv = os.path.join(self.tmp, "venv")
        self.run_step(sys.executable, "-m", "venv", "--system-site-packages", venv)
        python = os.path.join(venv, "bin", "python")
        pip = [python, "-m", "pip", "--no-cache-dir"]
        self.run_step(*pip, "install", "--no-index", "--find-links", DEBIAN_WHEELS, "wheel")
        found = subprocess.run(
            [python, "-c", "import setuptools; print(setuptools.__version__)"],
            capture_output=True,
            text=True,
            timeout=STEP_TIMEOUT,
        )
        major = found.stdout.split(".")[0]
        self.assertTrue(
            found.returncode == 0 and major.isdigit() and int(major) >= 61,
            f"{sys.executable} has no setuptools 61 or later ({found.stdout.strip() or 'none'}) "
            "to build the package with offline: install python3-setuptools and run the tests "
            "with Debian's python3 (cmake -DPython3_EXECUTABLE=/usr/bin/python3)",
        )
        dist = os.path.join(self.tmp, "dist")
        self.run_step(
            *pip, "wheel", "--no-deps", "--no-build-isolation", "--no-index", "-w", dist, source
        )

        wheels = glob.glob(os.path.join(dist, "*.whl"))
        self.assertEqual(len(wheels), 1, wheels)
        version = quorvane.__version__
        self.assertEqual(os.path.basename(wheels[0]), f"quorvane-{version}-py3-none-any.whl")
        if project_version() is not None:
            self.assertEqual(
                version, project_version(), "quorvane.__version__ must be the project's version"
            )
        with zipfile.ZipFile(wheels[0]) as wheel:
            names = wheel.namelist()
            metadata = wheel.read(f"quorvane-{version}.dist-info/METADATA").decode()
            entry_points = wheel.read(f"quorvane-{version}.dist-info/entry_points.txt").decode()
        self.assertIn("quorvane/cli.py", names)
        self.assertFalse([n for n in names if "tests" in n or n.endswith(".pyc")], names)
        self.assertNotIn("Requires-Dist", metadata)  # the standard library only
        self.assertIn("quorvane = quorvane.cli:main", entry_points)

        self.run_step(*pip, "install", "--no-index", "--no-deps", wheels[0])
        where = self.run_step(python, "-c", "import quorvane; print(quorvane.__file__)")
        self.assertTrue(where.stdout.strip().startswith(venv + os.sep), where.stdout)

        program = os.path.join(venv, "bin", "quorvane")
        usage = self.run_step(program, "--help")
        self.assertTrue(usage.stdout.startswith("usage: quorvane "), usage.stdout)
        project = self.make_project()
        self.start_host(project)
        echo = self.run_step(
            program, "--project", project, "send", '{"type":"echo","params":{"from":"venv"}}'
        )
        self.assertEqual(json.loads(echo.stdout)["data"], {"from": "venv"})


if __name__ == "__main__":
    unittest.main()

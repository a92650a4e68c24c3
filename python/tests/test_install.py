"""The package installed offline into a scratch venv with the README's own commands, and the
README's example run with it."""

import os
import re
import shutil
import subprocess
import sys

from conftest import SAMPLE, SOURCE_DIR


def run(command, cwd, env):
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    assert result.returncode == 0, f"{command}\n{result.stdout}{result.stderr}"
    return result.stdout


def readme_python_section():
    readme = (SOURCE_DIR / "README.md").read_text(encoding="utf-8")
    start = readme.index("## Python")
    return readme[start : readme.index("\n## ", start + 1)]


def readme_install_commands(section):
    """The indented command block, less the apt-get line (the packages are here already)."""
    block = re.search(r"\n\n((?:    \S.*\n)+)", section).group(1)
    commands = [line.strip() for line in block.splitlines()]
    assert any("pip install --no-build-isolation ./python" in line for line in commands), block
    return [line for line in commands if not line.startswith("apt-get ")]


def readme_example(section):
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_installs_the_package_and_its_example_runs(tmp_path):
    section = readme_python_section()
    shutil.copytree(
        SOURCE_DIR / "python",
        tmp_path / "python",
        ignore=shutil.ignore_patterns("tests", "__pycache__", "*.egg-info", "build"),
    )
    # `python3` in the commands is the interpreter under test (the one with Pillow); pip
    # may not reach any index, so the install is shown to need none.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python3").symlink_to(sys.executable)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    env.update(
        PATH=f"{bin_dir}{os.pathsep}{env.get('PATH', '')}",
        PIP_NO_INDEX="1",
        PIP_DISABLE_PIP_VERSION_CHECK="1",
        PIP_NO_INPUT="1",
    )
    for command in readme_install_commands(section):
        run(["bash", "-euc", command], tmp_path, env)

    (tmp_path / "pictures").mkdir()
    for name in ("ONE.MAP", "TWO.MAP"):
        shutil.copyfile(SAMPLE, tmp_path / "pictures" / name)
    python = str(tmp_path / "venv" / "bin" / "python")
    run([python, "-c", readme_example(section)], tmp_path, env)
    check = (
        "import mapkit, mapkit.pillow, sys\n"
        "from PIL import Image\n"
        "assert mapkit.__file__.startswith(sys.prefix), mapkit.__file__\n"
        "pixels = mapkit.decode(open(sys.argv[1], 'rb').read()).pixels\n"
        "for name in ('ONE.png', 'TWO.png'):\n"
        "    assert Image.open('pictures/' + name).tobytes() == pixels, name\n"
    )
    run([python, "-c", check, str(SAMPLE)], tmp_path, env)

"""What the CMake presets give: the port each preset builds into the
updater, and its build folder."""
import json
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def _preset(name):
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        presets = json.load(f)["configurePresets"]
    return next(p for p in presets if p["name"] == name)


def port(name):
    """The update server's port of a preset's build."""
    return int(_preset(name)["cacheVariables"]["STONELEAF_UPDATE_PORT"])


def build_dir(name):
    return _preset(name)["binaryDir"].replace("${sourceDir}", ROOT)

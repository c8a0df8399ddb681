#!/usr/bin/env python3
"""Writes examples/models/pyramid.gltf: a square pyramid (base 2 x 2, height 1.5, base centred
on the origin) with flat normals, one orange material, a perspective camera and a
KHR_lights_punctual spot light. The buffer is embedded as a data URI, so the file stands alone.

It also writes examples/gltf-model.json (a scene that pulls the model in) and
examples/pyramid-inline.json (the same mesh given inline, same camera and light); the tests
check that both render the same picture.

Usage: python3 examples/make_pyramid_gltf.py         (writes the three files)
       python3 examples/make_pyramid_gltf.py OUT.gltf (writes only the model)
"""
import base64
import json
import math
import os
import struct
import sys

APEX = (0.0, 1.5, 0.0)
BASE = [(-1.0, 0.0, 1.0), (1.0, 0.0, 1.0), (1.0, 0.0, -1.0), (-1.0, 0.0, -1.0)]


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(v):
    n = math.sqrt(sum(x * x for x in v))
    return tuple(x / n for x in v)


def faces():
    """Triangles counter-clockwise seen from outside, each with its flat normal."""
    out = []
    for i in range(4):
        a, b = BASE[i], BASE[(i + 1) % 4]
        out.append((a, b, APEX))
    out.append((BASE[0], BASE[3], BASE[2]))
    out.append((BASE[0], BASE[2], BASE[1]))
    return [(tri, unit(cross(sub(tri[1], tri[0]), sub(tri[2], tri[0])))) for tri in out]


def build():
    positions, normals = [], []
    for tri, n in faces():
        for p in tri:
            positions.append(p)
            normals.append(n)
    indices = list(range(len(positions)))
    blob = b"".join(struct.pack("<3f", *p) for p in positions)
    blob += b"".join(struct.pack("<3f", *n) for n in normals)
    blob += b"".join(struct.pack("<H", i) for i in indices)
    while len(blob) % 4:
        blob += b"\0"
    count = len(positions)
    lo = [min(p[k] for p in positions) for k in range(3)]
    hi = [max(p[k] for p in positions) for k in range(3)]
    return {
        "asset": {"version": "2.0", "generator": "renderer3d examples/make_pyramid_gltf.py"},
        "extensionsUsed": ["KHR_lights_punctual"],
        "extensions": {"KHR_lights_punctual": {"lights": [
            {"type": "spot", "color": [1.0, 0.9, 0.8], "intensity": 20.0,
             "spot": {"innerConeAngle": 0.3, "outerConeAngle": 0.6}}]}},
        "scene": 0,
        "scenes": [{"nodes": [0, 1, 2]}],
        "nodes": [
            {"name": "pyramid", "mesh": 0},
            {"name": "camera", "camera": 0, "translation": [0.0, 0.75, 5.0]},
            {"name": "light", "translation": [0.0, 4.0, 4.0],
             "rotation": [-0.3826834, 0.0, 0.0, 0.9238795],
             "extensions": {"KHR_lights_punctual": {"light": 0}}},
        ],
        "cameras": [{"type": "perspective", "name": "front",
                     "perspective": {"yfov": 0.7853982, "znear": 0.1, "zfar": 100.0}}],
        "meshes": [{"name": "pyramid", "primitives": [
            {"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2, "material": 0}]}],
        "materials": [{"name": "orange", "pbrMetallicRoughness": {
            "baseColorFactor": [1.0, 0.5, 0.0, 1.0]}}],
        "accessors": [
            {"bufferView": 0, "componentType": 5126, "count": count, "type": "VEC3",
             "min": lo, "max": hi},
            {"bufferView": 1, "componentType": 5126, "count": count, "type": "VEC3"},
            {"bufferView": 2, "componentType": 5123, "count": count, "type": "SCALAR"},
        ],
        "bufferViews": [
            {"buffer": 0, "byteOffset": 0, "byteLength": 12 * count},
            {"buffer": 0, "byteOffset": 12 * count, "byteLength": 12 * count},
            {"buffer": 0, "byteOffset": 24 * count, "byteLength": 2 * count},
        ],
        "buffers": [{"byteLength": len(blob),
                     "uri": "data:application/octet-stream;base64," +
                            base64.b64encode(blob).decode("ascii")}],
    }


SCENE_SETTINGS = {
    "render": {"width": 320, "height": 240, "antialias": 2},
    "cameras": [{"name": "front", "eye": [0, 1.5, 5], "target": [0, 0.5, 0], "fov": 40}],
    "lights": [{"type": "directional", "direction": [-0.5, -1, -0.8]}],
}


def inline_scene():
    """The pyramid as an inline mesh, with the same camera and light as gltf-model.json."""
    positions, normals = [], []
    for tri, n in faces():
        for p in tri:
            positions.append(list(p))
            normals.append([round(x, 7) for x in n])
    scene = dict(SCENE_SETTINGS)
    scene["objects"] = [{
        "name": "pyramid",
        "mesh": {"positions": positions, "normals": normals,
                 "triangles": [[i, i + 1, i + 2] for i in range(0, len(positions), 3)]},
        # glTF colour factors are linear light: 0.5 is 0.735357 in the display encoding.
        "material": {"name": "orange", "color": [1.0, 0.735356983, 0.0]},
    }]
    return scene


def gltf_scene():
    scene = dict(SCENE_SETTINGS)
    scene["objects"] = [{"name": "pyramid", "gltf": "models/pyramid.gltf"}]
    return scene


def write(path, data):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump(data, f, indent=1)
        f.write("\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if len(sys.argv) > 1:
        write(sys.argv[1], build())
        return
    write(os.path.join(here, "models", "pyramid.gltf"), build())
    write(os.path.join(here, "pyramid-inline.json"), inline_scene())
    write(os.path.join(here, "gltf-model.json"), gltf_scene())


if __name__ == "__main__":
    main()

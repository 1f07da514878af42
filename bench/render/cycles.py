# Renders a scene that rdg-bench-render prepared with Blender's Cycles on the CPU:
#   blender -b --factory-startup -noaudio -P cycles.py -- SCENE_DIR THREADS
# Writes SCENE_DIR/cycles/<samples>.exr, reference.exr and times.json (seconds of each render:
# scene synchronisation, the acceleration structure and the samples, as ours are timed).
import json
import math
import os
import sys
import time

import bpy

scene_dir, threads = sys.argv[sys.argv.index("--") + 1:][:2]
threads = int(threads)
d = json.load(open(os.path.join(scene_dir, "scene.json")))
out = os.path.join(scene_dir, "cycles")
os.makedirs(out, exist_ok=True)

bpy.ops.wm.read_factory_settings(use_empty=True)
scene = bpy.context.scene
scene.render.engine = "CYCLES"
cy = scene.cycles
cy.device = "CPU"
cy.use_adaptive_sampling = False
cy.use_denoising = False
cy.max_bounces = d["maxBounces"]
cy.diffuse_bounces = d["maxBounces"]
cy.glossy_bounces = 0
cy.transmission_bounces = 0
cy.volume_bounces = 0
cy.transparent_max_bounces = 0
cy.caustics_reflective = False
cy.caustics_refractive = False
cy.sample_clamp_direct = 0.0
cy.sample_clamp_indirect = 0.0
cy.filter_width = 1.0  # the narrowest filter, near our box over the pixel
cy.seed = 1
scene.render.threads_mode = "FIXED"
scene.render.threads = threads
scene.render.resolution_x = d["width"]
scene.render.resolution_y = d["height"]
scene.render.resolution_percentage = 100
scene.render.film_transparent = False
scene.render.image_settings.file_format = "OPEN_EXR"
scene.render.image_settings.color_depth = "32"
scene.render.image_settings.color_mode = "RGBA"
scene.view_settings.view_transform = "Standard"
scene.view_settings.look = "None"
scene.view_settings.exposure = 0.0
scene.view_settings.gamma = 1.0

# Geometry: world space, kept as written (Z up).
bpy.ops.wm.obj_import(filepath=os.path.join(scene_dir, "scene.obj"), forward_axis="Y", up_axis="Z")
for description in d["objects"]:
    obj = bpy.data.objects[description["name"]]
    material = bpy.data.materials.new(description["name"])
    material.use_nodes = True
    nodes = material.node_tree.nodes
    nodes.clear()
    diffuse = nodes.new("ShaderNodeBsdfDiffuse")
    diffuse.inputs["Color"].default_value = (*description["color"], 1.0)
    output = nodes.new("ShaderNodeOutputMaterial")
    material.node_tree.links.new(diffuse.outputs["BSDF"], output.inputs["Surface"])
    obj.data.materials.clear()
    obj.data.materials.append(material)
    for polygon in obj.data.polygons:
        polygon.use_smooth = description["smooth"]

# The surroundings: the studio image (mirrored in y: Blender's equirectangular map turns the
# other way) × intensity, plus the ambient term; the camera sees the background colour.
env = d["environment"]
world = bpy.data.worlds.new("world")
scene.world = world
world.use_nodes = True
nodes = world.node_tree.nodes
links = world.node_tree.links
nodes.clear()
coords = nodes.new("ShaderNodeTexCoord")
mapping = nodes.new("ShaderNodeMapping")
mapping.vector_type = "VECTOR"
mapping.inputs["Scale"].default_value = (1.0, -1.0, 1.0)
texture = nodes.new("ShaderNodeTexEnvironment")
texture.image = bpy.data.images.load(d["environmentImage"])
light = nodes.new("ShaderNodeBackground")
light.inputs["Strength"].default_value = env["intensity"]
ambient = nodes.new("ShaderNodeBackground")
ambient.inputs["Color"].default_value = (1.0, 1.0, 1.0, 1.0)
ambient.inputs["Strength"].default_value = env["ambientIntensity"]
add = nodes.new("ShaderNodeAddShader")
background = nodes.new("ShaderNodeBackground")
background.inputs["Color"].default_value = (*env["background"], 1.0)
path = nodes.new("ShaderNodeLightPath")
mix = nodes.new("ShaderNodeMixShader")
output = nodes.new("ShaderNodeOutputWorld")
links.new(coords.outputs["Generated"], mapping.inputs["Vector"])
links.new(mapping.outputs["Vector"], texture.inputs["Vector"])
links.new(texture.outputs["Color"], light.inputs["Color"])
links.new(light.outputs["Background"], add.inputs[0])
links.new(ambient.outputs["Background"], add.inputs[1])
links.new(path.outputs["Is Camera Ray"], mix.inputs["Fac"])
links.new(add.outputs["Shader"], mix.inputs[1])
links.new(background.outputs["Background"], mix.inputs[2])
links.new(mix.outputs["Shader"], output.inputs["Surface"])
world.cycles.sampling_method = "MANUAL"
world.cycles.sample_map_resolution = 512

# The sun: irradiance π × intensity × colour, a disc of 0.27 degrees radius.
sun_description = env["sun"]
if sun_description["enabled"]:
    sun_data = bpy.data.lights.new("sun", "SUN")
    sun_data.energy = math.pi * sun_description["intensity"]
    sun_data.color = sun_description["color"]
    sun_data.angle = 2 * 0.00465
    sun = bpy.data.objects.new("sun", sun_data)
    scene.collection.objects.link(sun)
    direction = sun_description["direction"]
    from mathutils import Vector
    sun.rotation_euler = Vector(direction).to_track_quat("Z", "Y").to_euler()

# The camera: its transformation's columns are Blender's camera axes (x right, y up, looking
# along −z); the film's height and the focal length as recorded.
from mathutils import Matrix
cam = d["camera"]
m = cam["transformation"]
camera_data = bpy.data.cameras.new("camera")
camera_data.sensor_fit = "VERTICAL"
camera_data.sensor_height = cam["params"]["sensorHeight"] * 1000.0
camera_data.lens = cam["params"]["focalLength"] * 1000.0
camera_data.clip_start = 1e-3
camera_data.clip_end = 1e4
camera = bpy.data.objects.new("camera", camera_data)
scene.collection.objects.link(camera)
camera.matrix_world = Matrix([[m[0], m[4], m[8], m[12]], [m[1], m[5], m[9], m[13]], [m[2], m[6], m[10], m[14]], [0, 0, 0, 1]])
scene.camera = camera

times = {}
for samples in d["samples"] + [d["reference"]]:
    cy.samples = samples
    cy.seed = samples
    name = "reference" if samples == d["reference"] else str(samples)
    scene.render.filepath = os.path.join(out, name + ".exr")
    begin = time.perf_counter()
    bpy.ops.render.render(write_still=True)
    times[str(samples)] = time.perf_counter() - begin
    print("cycles %s: %d samples in %.3f s" % (os.path.basename(scene_dir), samples, times[str(samples)]), flush=True)
json.dump({"threads": threads, "renders": times}, open(os.path.join(out, "times.json"), "w"), indent=2)

// Loads a viewer from a JSON scene file (format: docs/scene-format.md).
#pragma once

#include <string>

class VELSupport;

// A new drawing support with one reference, holding the file's viewpoints (which hold its
// scene representation and viewer), its size, ambiance and post effects. Null when the file
// cannot be read, is not valid JSON, or lacks a required member or holds a wrong value; then
// `error` names the file and the member. Relative texture or data paths are not used: a scene
// file is self-contained.
VELSupport* VELVisLoadSceneFile(const std::string& path, std::string& error);

// The same from JSON text; `sourceName` stands for the file in error messages.
VELSupport* VELVisLoadSceneText(const std::string& text, const std::string& sourceName,
                                std::string& error);

// What the two ID hooks share: reading the manifest on standard input and finding its ID.
#pragma once

#include "json/json.h"

namespace velmora {

constexpr int exit_error = 1;

/// Writes a line to standard error and gives `status`, for `main` to return.
int conclude(int status, const char* message);

/// The string `meta.oem.manifestId`, else the string `oem.manifestId`, else null. The first of the
/// two is not covered by the manifest's signature.
const char* manifest_id_of(const json_node* root);

/// Gives the exit status that `judge` gives for the ID, which is null if the manifest has none, or
/// `exit_error` if standard input holds no document.
int judge_manifest_id(int (*judge)(const char* id));

}  // namespace velmora

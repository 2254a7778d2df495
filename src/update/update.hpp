// The two procedures a run exists for.
#pragma once

#include <string>
#include <string_view>

namespace keelpost {

// The update server's origin, built into the program.
std::string_view update_origin();

// The package URL for a version text (already past the empty-file rule).
std::string package_url(std::string_view version_text);

// Updates the service package `last/quorlan.jar` from the update server (run with -u).
void update_appserver();

// Migrates the updater directory away from the former toolset (run without arguments).
void upgrade_env();

}  // namespace keelpost

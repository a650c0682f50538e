#pragma once
// The page that closed websites answer with status 503. Nginx serves it
// from <root>/panel/web/maintenance.html; the embedded copy is the one that
// counts, so a copy edited or lost on disk comes back.

#include <filesystem>

namespace vq::txn {

namespace fs = std::filesystem;

// Where the site files point their 503 page.
fs::path maintenancePagePath(const fs::path& root);

// Writes the embedded page there when the file is missing or differs. Logs
// its own failures and never stops the caller.
void ensureMaintenancePage(const fs::path& root);

}  // namespace vq::txn

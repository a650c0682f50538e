#pragma once
// The section saves of the configuration, apart from HTTP. A section body
// replaces the whole section: it is read into a fresh record (keys left out
// become empty, not the stored or default values), checked and corrected,
// and either refused with the reason the page shows (nothing has changed
// then) or turned into the plan of its save.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "json/json.h"
#include "server/server.h"
#include "txn/save_plan.h"
#include "util/error.h"

namespace vq::features::config {

// The plan of one section save.
struct SectionPlan {
  txn::SavePlan save;
  // Restarts and reloads after the save; the answer's message.
  std::function<std::string(vq::server::Server&, const vq::txn::SaveKept&)> followUp;
  // The stamp of what the section's page shows and saves whole, when it
  // has one; the answer carries it after the save. A save that sent
  // another stamp (shownVersion; empty: none sent) was made from a page
  // that did not show what stands now and would undo a change it never
  // showed: it is answered 409 with staleMessage and the stamp that
  // stands, nothing saved.
  std::function<std::string(const vq::config::Config&)> version = nullptr;
  std::string shownVersion = {};
  std::string_view staleMessage = {};
};

// The plan for the named section (nginx, php, mysql, redis, java, tomcat,
// waf); the error, a bad body, a bad value or an unknown section, is the
// answer's message.
Result<SectionPlan> planSection(std::string_view section, const json::Value& body);

// The panel section's body, checked and corrected: bind, title and theme
// trimmed and defaulted, the allowed host names made listable and without
// repeats. Whether the bind can be used is the saver's to find out.
Result<vq::config::Panel> readPanelSection(const json::Value& body);

}  // namespace vq::features::config

#pragma once
// Views and events of a database: read one's creation statement, save an
// edited SQL text, drop one. The server's catalogue is the only store. A
// save runs the administrator's text as sent (it may hold several
// statements, run in order with no transaction around them): the console
// already runs any SQL as root, so nothing is filtered here; the object
// name of the path only names the object in the reply.

#include <string>
#include <string_view>

#include "config/config.h"
#include "json/json.h"
#include "util/error.h"

namespace vq::features::mysql {

enum class DefinitionKind { kView, kEvent };

// {name, ddl} as the server reports them.
Result<json::Value> mysqlDefinitionRead(const vq::config::MySQL& cfg, DefinitionKind kind,
                                        std::string_view db, std::string_view name);
// The object name is checked before the body is looked at ("非法视图名" /
// "非法事件名"); the caller passes whether the body decoded.
Status checkDefinitionName(DefinitionKind kind, std::string_view name);
// The success message.
Result<std::string> mysqlDefinitionSave(const vq::config::MySQL& cfg, DefinitionKind kind,
                                        std::string_view db, std::string_view name,
                                        const std::string& sql);
Result<std::string> mysqlDefinitionDrop(const vq::config::MySQL& cfg, DefinitionKind kind,
                                        std::string_view db, std::string_view name);

}  // namespace vq::features::mysql

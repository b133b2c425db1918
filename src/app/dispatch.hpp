#pragma once
// Command dispatch: a table from command name to {mode, parameters, body}. Arguments are
// read and checked in declaration order before the body runs; the first one that cannot
// be read rejects the call with a text naming the key and the command.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "util/json.hpp"
#include "util/runtime.hpp"

namespace tovrand {

enum class ArgType { String, Bool, I64, U64, U32, I32, U8, Number, StringList, Record };

struct Param {
  std::string key;
  ArgType type = ArgType::String;
  bool optional = false;
  // For ArgType::Record: the record's own reader; its error is the reason given.
  std::function<Status(const Json&)> record_reader = {};
};

// Shorthands for parameter lists: {req("id", ArgType::String), opt("enabled", ArgType::Bool)}.
inline Param req(std::string key, ArgType t) { return Param{std::move(key), t, false, {}}; }
inline Param opt(std::string key, ArgType t) { return Param{std::move(key), t, true, {}}; }
inline Param record(std::string key, std::function<Status(const Json&)> reader, bool optional = false) {
  return Param{std::move(key), ArgType::Record, optional, std::move(reader)};
}

// The argument object after every declared parameter was checked. Getters for a key that
// was not declared, or of the wrong type, are programming errors (they throw).
class Args {
 public:
  Args() = default;
  explicit Args(Json obj) : obj_(std::move(obj)) {}
  const Json& raw() const { return obj_; }
  bool given(std::string_view key) const;  // present and not null

  std::string str(std::string_view key) const;
  std::optional<std::string> opt_str(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::optional<std::int64_t> opt_i64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::optional<std::uint64_t> opt_u64(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::optional<std::uint32_t> opt_u32(std::string_view key) const;
  std::int32_t i32(std::string_view key) const;
  std::uint8_t u8(std::string_view key) const;
  std::optional<std::uint8_t> opt_u8(std::string_view key) const;
  double number(std::string_view key) const;
  std::optional<double> opt_number(std::string_view key) const;
  std::vector<std::string> list(std::string_view key) const;
  std::optional<std::vector<std::string>> opt_list(std::string_view key) const;
  const Json& rec(std::string_view key) const;
  const Json* opt_rec(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Json obj_;
};

// A failure answer: a JSON string for every command but one, which fails with an object.
struct CommandError {
  Json value;
  CommandError(std::string message) : value(std::move(message)) {}  // NOLINT: implicit on purpose
  CommandError(const char* message) : value(std::string(message)) {}  // NOLINT
  static CommandError object(Json obj) {
    CommandError e{std::string()};
    e.value = std::move(obj);
    return e;
  }
};
using CommandResult = std::expected<Json, CommandError>;

struct CommandContext {
  AppHandle app;
  Args args;
};

using SyncBody = std::function<CommandResult(CommandContext&)>;
using AsyncBody = std::function<Task<CommandResult>(CommandContext)>;

struct CommandDef {
  std::string name;
  bool is_async = false;
  std::vector<Param> params;
  SyncBody sync_body;
  AsyncBody async_body;
};

class CommandTable {
 public:
  void add_sync(std::string name, std::vector<Param> params, SyncBody body);
  void add_async(std::string name, std::vector<Param> params, AsyncBody body);
  const CommandDef* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, CommandDef, std::less<>> defs_;
};

// The process-wide table. Each area adds its commands through a CommandRegistrar at
// static-initialisation time, so no central file lists them.
CommandTable& command_table();
struct CommandRegistrar {
  explicit CommandRegistrar(void (*fn)(CommandTable&));
};

// Checks the declared parameters against the argument object; the first failure's text.
Status check_args(const CommandDef& def, const Json& args);

// ok=true: `json` is the JSON text of the result; ok=false: the JSON text of the error value.
using Responder = std::function<void(bool ok, std::string json)>;

// Called by the shell on the main thread for each page call. Returns false for an unknown
// name (the shell then rejects the call); otherwise answers now (sync) or from a task.
bool invoke_handler(const AppHandle& app, const CommandTable& table, std::string_view name, Json args,
                    Responder respond);

// The text the shell answers for an unknown command.
std::string unknown_command_text(std::string_view name);

}  // namespace tovrand

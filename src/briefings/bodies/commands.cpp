// The page's two commands over the briefing bodies store.
#include "app/dispatch.hpp"
#include "briefings/bodies/bodies.hpp"

namespace tovrand::briefing_bodies {

namespace {

// Both handlers turn a failed store call into a CommandError and otherwise answer JSON, with null
// for success without a value.
void register_briefing_body_commands(CommandTable& t) {
  t.add_sync("record_briefing_body",
             {req("id", ArgType::String), req("ts", ArgType::I64), req("text", ArgType::String),
              opt("blocks", ArgType::String)},
             [](CommandContext& c) -> CommandResult {
               // The view borrows from this local, so `blocks` has to outlive the
               // record_briefing_body call. An omitted argument is passed on as nullopt, which
               // differs from an empty string.
               auto blocks = c.args.opt_str("blocks");
               std::optional<std::string_view> view;
               if (blocks) view = *blocks;
               auto st = record_briefing_body(c.args.str("id"), c.args.i64("ts"), c.args.str("text"), view);
               if (!st) return std::unexpected(CommandError(st.error()));
               return Json(nullptr);
             });
  t.add_sync("get_briefing_body", {req("id", ArgType::String)}, [](CommandContext& c) -> CommandResult {
    // Two layers: the outer one is a read failure and becomes the error, the inner one is "no such
    // id" and becomes null.
    auto body = get_briefing_body(c.args.str("id"));
    if (!body) return std::unexpected(CommandError(body.error()));
    if (!*body) return Json(nullptr);
    return briefing_body_to_json(**body);
  });
}

const CommandRegistrar reg(register_briefing_body_commands);

}  // namespace
}  // namespace tovrand::briefing_bodies

#pragma once
// Points where areas built apart from the registry plug in their own per-account work.
// Each area sets its hook once at static-initialisation time (a `const` registrar object in
// its own file); a hook that no area has set does nothing.
#include <functional>
#include <string>

#include "app/app.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace tovrand {

// Steps of `remove_account`, called in this fixed order between the others:
// contacts source (provider and e-mail of the removed record; only when a record was
// found), auto-reply state (under that area's own async lock), briefing records. Each
// answers whether its write landed, with a text the removal can show.
using ContactSourceRemovalHook =
    std::function<Status(const AppHandle& app, const std::string& provider, const std::string& email)>;
using AutoReplyStateRemovalHook = std::function<Task<Status>(AppHandle app, std::string account_id)>;
using BriefingsRemovalHook = std::function<Status(const AppHandle& app, const std::string& account_id)>;

struct AccountRemovalHooks {
  ContactSourceRemovalHook remove_contact_source;
  AutoReplyStateRemovalHook remove_auto_reply_state;
  BriefingsRemovalHook remove_briefings;
};

void set_contact_source_removal_hook(ContactSourceRemovalHook hook);
void set_auto_reply_state_removal_hook(AutoReplyStateRemovalHook hook);
void set_briefings_removal_hook(BriefingsRemovalHook hook);
AccountRemovalHooks account_removal_hooks();

// Rebuilds the tray menu and icon (the tray shows whether accounts are in learning mode).
using RefreshTrayHook = std::function<void(const AppHandle& app)>;
void set_refresh_tray_hook(RefreshTrayHook hook);
void refresh_tray_if_set(const AppHandle& app);

}  // namespace tovrand

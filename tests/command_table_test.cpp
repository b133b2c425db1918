/*
 * Compares the commands the application registers with a fixed list, in both directions. The list
 * itself is checked first, for its length and for repeated names, because the later lookups lean
 * on it. Each listed command is then looked up in the table: a found one must have the listed
 * mode, while one that is not found is only collected. Last, each registered name must be in the
 * list, and the collected gap goes to standard output.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/dispatch.hpp"

using namespace tovrand;

// Every command the page may call, with its mode. Areas register their own commands as
// they are built; the gap printed here is what is still missing.
static const std::vector<std::pair<const char*, bool>> kCommands = {
    {"show_settings", false}, {"refresh_briefing_tray", false}, {"log_debug", false},
    {"take_pending_feedback_request", false}, {"read_file", false}, {"get_apple_mail_eml", false},
    {"inbound_verdict", true}, {"mark_messages_decided", false},
    {"get_accounts", false}, {"update_account_preferences", false}, {"connect_icloud_account", true},
    {"connect_gmail_account", true}, {"connect_outlook_account", true}, {"remove_account", true},
    {"check_account", true}, {"frontend_ready", false}, {"ensure_active_watchers", false},
    {"restart_active_watchers", false}, {"fetch_inbox_messages", true}, {"scan_subscriptions", true},
    {"mark_unread_inboxes_as_read", true}, {"message_exists_in_sent", true}, {"apply_mail_action", true},
    {"validate_model_config", true}, {"list_openai_models", true}, {"set_model_api_key", false},
    {"get_model_api_key", false}, {"auto_unsubscribe", true}, {"unsubscribe_subscription", true},
    {"cancel_automatic_unsubscribes", false}, {"cancel_unsubscribe_subscription", false}, {"send_auto_reply", true},
    {"list_briefing_schedules", false}, {"create_briefing_schedule", false}, {"update_briefing_schedule", false},
    {"delete_briefing_schedule", false}, {"set_tray_briefing_status", false}, {"clear_tray_briefing_status", false},
    {"record_briefing_record", false}, {"query_briefing_records", false}, {"list_open_briefing_actions", false},
    {"get_briefing_records_by_ids", false}, {"apply_briefing_extraction", false}, {"apply_briefing_outcome", false},
    {"resolve_briefing_action", false}, {"dismiss_briefing_action", false}, {"reopen_briefing_action", false},
    {"clear_briefing_records", false}, {"record_briefing_body", false}, {"get_briefing_body", false},
    {"record_briefing_checkpoint", false}, {"set_briefing_checkpoint_summary", false},
    {"latest_briefing_checkpoint", false}, {"latest_briefing_checkpoint_occurrence_key", false},
    {"list_briefing_checkpoints", false}, {"briefing_run_days", false}, {"briefing_checkpoints_on_day", false},
    {"earliest_briefing_checkpoint_ms", false}, {"contacts_load_cached", false}, {"contacts_clear", false},
    {"contacts_set_default_state", false}, {"contacts_set_state", false}, {"contacts_set_account_sync_enabled", false},
    {"contacts_sync_all", false}, {"contacts_enqueue_sync_account", false}, {"contacts_cancel_sync", false},
    {"contacts_sync_account", true}, {"record_analytics_event", false}, {"query_analytics", false},
    {"lifetime_analytics_summary", false}, {"clear_analytics", false}, {"list_account_aliases", false},
    {"submit_feedback", true}, {"get_available_update", false}, {"install_update", true},
    {"open_update_download_page", false},
};

// The two directions weigh differently. A listed command that is not registered leaves the test
// green, whereas a registered command that is not listed fails it. Registering a new name
// therefore means adding it to the list with its mode and raising the expected count in the same
// change.
TEST(CommandTable, RegisteredCommandsAreKnownAndHaveTheirMode) {
  // 72 page commands, the two model-key commands, the receiving provider's verdict on a
  // dropped file, and the end of the watchers' hand-over at the page's decision.
  ASSERT_EQ(kCommands.size(), 76u);
  // Holds std::string, not the list's const char*, so that names compare by their text and not by
  // pointer.
  std::set<std::string> known;
  for (auto& [n, a] : kCommands) known.insert(n);
  // The set swallows repeats, so a name listed twice would make it smaller than the list.
  ASSERT_EQ(known.size(), kCommands.size());
  std::vector<std::string> missing;
  for (auto& [name, is_async] : kCommands) {
    const CommandDef* d = command_table().find(name);
    // A null result means the name is not registered. It must be skipped here, because the mode
    // check below dereferences d.
    if (!d) {
      missing.push_back(name);
      continue;
    }
    // EXPECT, not ASSERT, so that one run reports each command whose mode differs.
    EXPECT_EQ(d->is_async, is_async) << name;
  }
  for (auto& n : command_table().names()) EXPECT_TRUE(known.count(n)) << "unexpected command " << n;
  std::string gap;
  for (auto& m : missing) gap += m + " ";
  std::cout << "commands not built yet (" << missing.size() << "): " << gap << "\n";
}

// The global shortcut (keybinder grabs on X11) and the GDK form of shortcuts for accelerators.
#include "shell/gtk/gtk_internal.hpp"

#include <keybinder.h>

namespace tovrand {

// Translates the shell's own modifier bits to GDK masks one by one, so bits with no case here are
// dropped. kModCtrl with kModShift gives 4 | 1 = 5; zero gives no modifier.
GdkModifierType gtk_detail::gdk_modifiers(std::uint32_t mods) {
  unsigned m = 0;
  if (mods & kModCtrl) m |= GDK_CONTROL_MASK;
  if (mods & kModShift) m |= GDK_SHIFT_MASK;
  if (mods & kModAlt) m |= GDK_MOD1_MASK;
  if (mods & kModSuper) m |= GDK_SUPER_MASK;
  return static_cast<GdkModifierType>(m);
}

// Looks the key up by its GDK name. "P" and "p" name different keyvals, so a single capital letter
// is lowered first; longer names such as "F5" pass unchanged.
guint gtk_detail::gdk_key(const Shortcut& s) {
  std::string name = s.key;
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return gdk_keyval_from_name(name.c_str());
}


namespace {

// "<Ctrl><Super>p": the form keybinder and GTK accelerators read.
std::string accelerator_string(const Shortcut& s) {
  std::string out;
  if (s.modifiers & kModCtrl) out += "<Ctrl>";
  if (s.modifiers & kModShift) out += "<Shift>";
  if (s.modifiers & kModAlt) out += "<Alt>";
  if (s.modifiers & kModSuper) out += "<Super>";
  std::string key = s.key;
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') key[0] = static_cast<char>(key[0] - 'A' + 'a');
  return out + key;
}

void on_keybinding(const char*, void* user_data) {
  auto* b = static_cast<GtkShell::ShortcutBinding*>(user_data);
  // The grab reports presses only.
  if (b->handler) b->handler(b->shortcut, ShortcutState::Pressed);
}

}  // namespace

// Binds first and stores afterwards: a refused grab destroys the binding and leaves the list as it
// was.
Status GtkShell::register_global_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  auto b = std::make_unique<ShortcutBinding>();
  b->shell = this;
  b->shortcut = shortcut;
  b->accel = accelerator_string(shortcut);
  b->handler = std::move(handler);
  if (!keybinder_bind(b->accel.c_str(), on_keybinding, b.get()))
    return failf("the key combination {} could not be grabbed (another application may hold it)", b->accel);
  // keybinder holds the raw pointer as user data. Moving the unique_ptr, or growing the vector,
  // leaves the binding itself at the same address.
  shortcuts_.push_back(std::move(b));
  return {};
}

}  // namespace tovrand

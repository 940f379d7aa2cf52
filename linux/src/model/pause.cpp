/*
 * Words the notification pause for the preferences row and for the entry that ends it, from the
 * label in the core's pause record.
 */
#include "model/pause.hpp"

#include <fmt/format.h>

namespace quelt::model::pause {

PauseRow row(const std::optional<ffi::NotificationPause>& pause) {
  if (!pause) {
    return PauseRow{"Mettre les notifications en pause",
                    "Aucune notification sur cet ordinateur pendant ce temps : la cloche, les compteurs et "
                    "la synchronisation continuent, rien n'est rejoué après.",
                    false};
  }
  return PauseRow{pause->label, "Rien n'est perdu : ce qui arrive reste dans la cloche, sans être rejoué.",
                  true};
}

std::string resume_label(const ffi::NotificationPause& pause) {
  std::string label = pause.label;
  // Lowering a byte of a multi-byte character would break it, so only ASCII is touched.
  if (!label.empty()) {
    // Read as unsigned so that bytes above 0x7F do not turn negative where char is signed.
    // "Demain" becomes "demain" inside the parentheses, while "É" starts with 0xC3 and stays.
    const auto first = static_cast<unsigned char>(label[0]);
    if (first < 0x80 && first >= 'A' && first <= 'Z') label[0] = static_cast<char>(first - 'A' + 'a');
  }
  return fmt::format("Reprendre les notifications ({})", label);
}

}  // namespace quelt::model::pause

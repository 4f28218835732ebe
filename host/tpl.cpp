// Task priority: RaiseTPL and RestoreTPL, with every breach of the calling
// contract recorded rather than trapped, so tests can assert on it.
#include "firmware_state.h"

namespace host {
namespace detail {

void TplViolation(std::string what) { S().tplViolations.push_back(std::move(what)); }

void CheckTpl(EFI_TPL limit, const char *service) {
  // The limit is inclusive: a call at exactly limit passes. A higher level is only logged, and the
  // service still runs.
  if (S().tpl > limit) {
    TplViolation(std::string(service) + " called at TPL " + std::to_string(S().tpl) +
                 ", above " + std::to_string(limit));
  }
}

static void SetLevel(EFI_TPL tpl) {
  S().tpl = tpl;
  if (tpl > S().highestTpl) {
    S().highestTpl = tpl;
  }
}

EFI_TPL EFIAPI RaiseTpl(EFI_TPL NewTpl) {
  EFI_TPL old = S().tpl;
  // A lowering through RaiseTPL is logged, but it is still applied.
  if (NewTpl < old) {
    TplViolation("RaiseTPL to " + std::to_string(NewTpl) + " from " + std::to_string(old));
  }
  if (NewTpl > TPL_HIGH_LEVEL) {
    TplViolation("RaiseTPL to " + std::to_string(NewTpl) + ", above TPL_HIGH_LEVEL");
  }
  // The level is set even after a violation, so later checks see the level that was asked for.
  SetLevel(NewTpl);
  return old;
}

VOID EFIAPI RestoreTpl(EFI_TPL OldTpl) {
  // Restoring to a higher level than the current one is logged and still applied.
  if (OldTpl > S().tpl) {
    TplViolation("RestoreTPL to " + std::to_string(OldTpl) + " from " +
                 std::to_string(S().tpl));
  }
  SetLevel(OldTpl);
}

}  // namespace detail

EFI_TPL CurrentTpl() { return detail::S().tpl; }
// Sets the level without any contract check, but still updates the highest level seen.
void SetTpl(EFI_TPL tpl) { detail::SetLevel(tpl); }
EFI_TPL HighestTplSeen() { return detail::S().highestTpl; }
// Resets to the current level, not zero, so the next HighestTplSeen is at least the level in force
// now.
void ResetHighestTplSeen() { detail::S().highestTpl = detail::S().tpl; }
size_t TplViolations() { return detail::S().tplViolations.size(); }
const std::vector<std::string> &TplViolationLog() { return detail::S().tplViolations; }

}  // namespace host

#include "platform/portable/tap_description.h"

#include "platform/audio_system.h"
#include "platform/portable/object_storage.h"

namespace platform {
namespace {

TapDescriptionStorage& settingsOf(TapDescriptionRef description) {
  return std::get<TapDescriptionStorage>(mutableObject(description).value);
}

}  // namespace

TapDescriptionRef createMonoGlobalTapButExcludeProcesses(ArrayRef processes) {
  TapDescriptionStorage settings;
  settings.excludedProcesses = retain(processes);
  return makeObject(ObjectKind::tapDescription, std::move(settings));
}

void tapDescriptionSetName(TapDescriptionRef description, TextRef name) {
  TapDescriptionStorage& settings = settingsOf(description);
  ObjectRef previous = settings.name;
  settings.name = retain(name);
  release(previous);
}

void tapDescriptionSetMuteBehavior(TapDescriptionRef description,
                                   std::int32_t behavior) {
  settingsOf(description).muteBehavior = behavior;
}

void tapDescriptionSetPrivate(TapDescriptionRef description, bool isPrivate) {
  settingsOf(description).isPrivate = isPrivate;
}

TapDescriptionSettings tapDescriptionSettings(TapDescriptionRef description) {
  const TapDescriptionStorage& settings = settingsOf(description);
  return {
      .excludedProcessCount = settings.excludedProcesses != nullptr
                                  ? arrayCount(settings.excludedProcesses)
                                  : 0,
      .name = settings.name != nullptr ? textView(settings.name)
                                       : std::string_view(),
      .muteBehavior = settings.muteBehavior,
      .isPrivate = settings.isPrivate,
  };
}

}  // namespace platform

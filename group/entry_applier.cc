#include "group/entry_applier.h"

#include "base/clock.h"
#include "group/entry_codec.h"
#include "resp/resp_value.h"

namespace brindled {

EntryApplier::EntryApplier(const ServerServices& services)
    : executor_(services) {
  connection_.authenticated = true;
}

int EntryApplier::Apply(std::string_view entry,
                        std::vector<std::string>* replies) {
  EntryView view;
  if (DecodeEntry(entry, &view) != 1 || view.stamp == 0) return 0;
  const ScopedNow judgedAt(static_cast<int64_t>(view.stamp));
  std::string_view records = view.records;
  while (!records.empty()) {
    RespArray request;
    size_t consumed = 0;
    if (request.Parse(records.data(), records.size(), &consumed) != 1 ||
        consumed == 0 || !request.IsRequest()) {
      return 0;
    }
    executor_.Execute(request, connection_);
    replies->emplace_back(executor_.reply());
    records.remove_prefix(consumed);
  }
  return 1;
}

void EntryApplier::Clear() {
  RespArray request;
  request.AddBulk("FLUSHALL");
  executor_.Execute(request, connection_);
}

}  // namespace brindled

/*
 * The connection is installed before it opens, and stays after failure.
 */
#include "store/store_shard.h"

#include <utility>

namespace brindled {

int StoreShard::Open(std::unique_ptr<KvStore> store) {
  store_ = store ? std::move(store) : std::make_unique<KvStore>();
  return store_->Open();
}

}  // namespace brindled

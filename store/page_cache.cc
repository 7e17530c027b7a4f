#include "store/page_cache.h"

#include <sqlite3.h>

#include <map>
#include <new>

namespace brindled {

namespace {

sqlite3_pcache_methods2 inner;

// One cache: SQLite's own, and what may lie past the database's end.
struct Cache {
  sqlite3_pcache* pages = nullptr;
  // Every page fetched since the last walk has a number at most this.
  unsigned highestFetched = 0;
  // Numbers above highestFetched that pages were moved to, with how many
  // pages sit there (one; a map keeps it simple).
  std::map<unsigned, int> movedAbove;
};

Cache* Of(sqlite3_pcache* cache) { return reinterpret_cast<Cache*>(cache); }

int Init(void*) { return inner.xInit(inner.pArg); }

void Shutdown(void*) {
  if (inner.xShutdown != nullptr) inner.xShutdown(inner.pArg);
}

sqlite3_pcache* Create(int pageSize, int extraSize, int purgeable) {
  Cache* cache = new (std::nothrow) Cache;
  if (cache == nullptr) return nullptr;
  cache->pages = inner.xCreate(pageSize, extraSize, purgeable);
  if (cache->pages == nullptr) {
    delete cache;
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(cache);
}

void CacheSize(sqlite3_pcache* cache, int size) {
  inner.xCachesize(Of(cache)->pages, size);
}

int PageCount(sqlite3_pcache* cache) {
  return inner.xPagecount(Of(cache)->pages);
}

sqlite3_pcache_page* Fetch(sqlite3_pcache* cache, unsigned key, int create) {
  Cache* self = Of(cache);
  sqlite3_pcache_page* page = inner.xFetch(self->pages, key, create);
  if (page != nullptr && key > self->highestFetched) {
    self->highestFetched = key;
  }
  return page;
}

void Unpin(sqlite3_pcache* cache, sqlite3_pcache_page* page, int discard) {
  inner.xUnpin(Of(cache)->pages, page, discard);
}

void Rekey(sqlite3_pcache* cache, sqlite3_pcache_page* page, unsigned oldKey,
           unsigned newKey) {
  Cache* self = Of(cache);
  inner.xRekey(self->pages, page, oldKey, newKey);
  auto moved = self->movedAbove.find(oldKey);
  if (moved != self->movedAbove.end() && --moved->second == 0) {
    self->movedAbove.erase(moved);
  }
  if (newKey > self->highestFetched) ++self->movedAbove[newKey];
}

void Truncate(sqlite3_pcache* cache, unsigned limit) {
  Cache* self = Of(cache);
  // Pages numbered limit or more must go; skip the walk when none can be
  // there. Dropped pages are not tracked, so the bounds only overestimate.
  const bool mayHold =
      limit == 0 || self->highestFetched >= limit ||
      self->movedAbove.lower_bound(limit) != self->movedAbove.end();
  if (!mayHold) return;
  inner.xTruncate(self->pages, limit);
  if (limit == 0) {
    self->highestFetched = 0;
    self->movedAbove.clear();
    return;
  }
  if (self->highestFetched >= limit) self->highestFetched = limit - 1;
  self->movedAbove.erase(self->movedAbove.lower_bound(limit),
                         self->movedAbove.end());
}

void Destroy(sqlite3_pcache* cache) {
  Cache* self = Of(cache);
  inner.xDestroy(self->pages);
  delete self;
}

void Shrink(sqlite3_pcache* cache) {
  if (inner.xShrink != nullptr) inner.xShrink(Of(cache)->pages);
}

}  // namespace

bool InstallPageCache() {
  static sqlite3_pcache_methods2 wrapper = {
      1,     nullptr, Init,  Shutdown, Create,  CacheSize, PageCount,
      Fetch, Unpin,   Rekey, Truncate, Destroy, Shrink,
  };
  sqlite3_pcache_methods2 current{};
  if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &current) != SQLITE_OK ||
      current.xCreate == nullptr) {
    return false;
  }
  // Installed already: wrapping the wrapper would make it call itself.
  if (current.xCreate == wrapper.xCreate) return true;
  inner = current;
  return sqlite3_config(SQLITE_CONFIG_PCACHE2, &wrapper) == SQLITE_OK;
}

}  // namespace brindled

// The page cache SQLite keeps the in-memory database in: SQLite's own,
// wrapped so that the end of every write transaction stays cheap.
//
// SQLite drops cached pages past the database's end when a transaction
// ends. Its own cache records the highest page number it has seen, and a
// b-tree split that reorders new pages parks one briefly at the page number
// of the lock byte (1 GiB into the file). Until the database reaches that
// size, every transaction that grew it then walks the whole cache: a cost
// that grows with the data, about 60 us per write at 100 MB. The wrapper
// keeps its own bound of the pages that can lie past the end and lets the
// walk run only when one may.
//
// Threading: SQLite calls a cache under its own serialization, as it calls
// its own cache.
#ifndef BRINDLED_STORE_PAGE_CACHE_H_
#define BRINDLED_STORE_PAGE_CACHE_H_

namespace brindled {

// Installs the wrapper as SQLite's page cache, once however often called.
// Must run before SQLite is first used; true when installed (false when
// SQLite already runs, in which case its own cache stays).
bool InstallPageCache();

}  // namespace brindled

#endif  // BRINDLED_STORE_PAGE_CACHE_H_

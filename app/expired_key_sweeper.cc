#include "app/expired_key_sweeper.h"

// Placeholder until the sweeper lands: it never starts.
ExpiredKeySweeper::~ExpiredKeySweeper() { Stop(); }

bool ExpiredKeySweeper::Start(int, int, KvStore*, std::function<void()>) {
  return false;
}

void ExpiredKeySweeper::Stop() {}

void ExpiredKeySweeper::Loop() {}

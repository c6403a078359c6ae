// For tests: a new record of a table, typed as its packed record struct.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

#include "database/db_context.h"
#include "database/schema.h"

template <class R>
R* Add(DBContext& db, uint32_t table_id) {
  auto* r = static_cast<R*>(db.CreateThing(GetTableById(table_id)));
  EXPECT_NE(r, nullptr);
  return r;
}

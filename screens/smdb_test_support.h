// For tests that send statements to a module's database: the database
// service started, the module-bus queue (where statements for other modules
// go) emptied, and the query services that were installed put back after.
#pragma once

#include <gtest/gtest.h>

#include "database/db_server.h"
#include "database/query.h"
#include "platform/hv_queue.h"
#include "state/test_records.h"

namespace screens_test {

class SmdbServiceScope {
 public:
  SmdbServiceScope() : saved_(GetQueryServices()) {
    EXPECT_EQ(InitDatabaseService(), 0);
    DrainQueue(kQueueModbus);
  }
  ~SmdbServiceScope() {
    DrainQueue(kQueueModbus);
    SetQueryServices(&saved_);
  }
  SmdbServiceScope(const SmdbServiceScope&) = delete;
  SmdbServiceScope& operator=(const SmdbServiceScope&) = delete;

 private:
  QueryServices saved_;
};

}  // namespace screens_test

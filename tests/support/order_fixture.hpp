// Databases holding order O1, with a helper for its lines: the fixture of the order tests.
// Header only: a test that uses it links kestrune_tables.
#pragma once

#include <string>

#include "support/store_databases.hpp"

namespace kestrune::test {

class TOrderTest : public TStoreDatabasesTest {
 protected:
  void SetUp() override {
    TStoreDatabasesTest::SetUp();
    Order("O1");
  }
  /// An open order of customer C1.
  void Order(const std::string& id) {
    pw().Exec(
        {"INSERT INTO PWORDER (ORDERID, CUSTID, ORDERDATE, SHIPDATE, CREATIONBRANCHID, "
         "CASHID, CASHIEREMPLOYEEID) VALUES ('" +
         id + "', 'C1', '2026-01-05', '2026-01-05', '01', '0101', 'E1')"});
  }
  /// A line of order O1 (or of another order): id, then the other columns and their values as
  /// SQL.
  void Line(const std::string& id, const std::string& columns, const std::string& values,
            const std::string& order = "O1") {
    pw().Exec(
        {"INSERT INTO PWORDERDETAIL (ORDERDETAILID, ORDERID, DISCOUNTTYPEID, "
         "CREATIONBRANCHID, CASHZID, " +
         columns + ") VALUES ('" + id + "', '" + order + "', 'N', '01', 'Z1', " + values + ")"});
  }
};

}  // namespace kestrune::test

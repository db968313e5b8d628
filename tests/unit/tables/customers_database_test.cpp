// The customer rules classes on pr.fdb and pw.fdb made from the generated scripts.
#include <gtest/gtest.h>

#include <string>

#include "db/bo_exception.hpp"
#include "support/store_databases.hpp"
#include "tables/generated/all_tables.hpp"
#include "tables/sales/head_office_customers.hpp"

namespace kestrune {
namespace {

class Customers : public test::TStoreDatabasesTest {};

TEST_F(Customers, ResourcePriceListComesFromTheSiteAgreement) {
  pr().Exec({"INSERT INTO PRCUSTSHIPTO_AGR_PO (SHIPTOID, PRICELISTID) VALUES ('S1', 'PL1')",
             "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID) VALUES ('R1', 'S1', '01')",
             "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID) VALUES ('R2', '', '01')",
             "INSERT INTO PRCUSTRESS (RESSID, SHIPTOID, BRANCHID) VALUES ('R3', 'S9', '01')"});
  EXPECT_EQ(TBoPRCUSTRESS::getInstance("R1", anfLoadFromDB, afNothing)->getPriceListId(), "PL1");
  EXPECT_EQ(TBoPRCUSTRESS::getInstance("R2", anfLoadFromDB, afNothing)->getPriceListId(), "");
  EXPECT_THROW(TBoPRCUSTRESS::getInstance("R3", anfLoadFromDB, afNothing)->getPriceListId(),
               EBONotFoundInDB);
}

}  // namespace
}  // namespace kestrune

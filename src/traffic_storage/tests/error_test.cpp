#include "tamberlow/traffic_storage/error.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace tamberlow::traffic_storage {
namespace {

using shared_types::AppError;
using shared_types::CommandError;

struct DisplayCase {
  StorageError error;
  const char* display;
  const char* debug;
};

std::ostream& operator<<(std::ostream& out, const DisplayCase& c) {
  return out << c.display;
}

class StorageErrorDisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(StorageErrorDisplayTest, WritesTheKindsText) {
  EXPECT_EQ(GetParam().error.to_string(), GetParam().display);
  EXPECT_EQ(GetParam().error.debug_string(), GetParam().debug);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageErrorDisplayTest,
    ::testing::Values(
        DisplayCase{StorageError::database("disk I/O error"), "database error: disk I/O error",
                    "Database(\"disk I/O error\")"},
        DisplayCase{StorageError::migration("m"), "migration error: m", "Migration(\"m\")"},
        DisplayCase{StorageError::io("no space"), "filesystem error: no space", "Io(\"no space\")"},
        DisplayCase{StorageError::serialization("bad"), "serialization error: bad",
                    "Serialization(\"bad\")"},
        DisplayCase{StorageError::not_found("rule x was not found"),
                    "not found: rule x was not found", "NotFound(\"rule x was not found\")"},
        DisplayCase{StorageError::invalid_data("say \"hi\""), "invalid stored data: say \"hi\"",
                    "InvalidData(\"say \\\"hi\\\"\")"}));

TEST(StorageErrorTest, CauseIsKeptOnlyForWrappedErrors) {
  EXPECT_EQ(StorageError::database("x").cause(), "x");
  EXPECT_EQ(StorageError::io("y").cause(), "y");
  EXPECT_FALSE(StorageError::not_found("z").cause());
  EXPECT_FALSE(StorageError::invalid_data("z").cause());
}

struct ConversionCase {
  StorageError error;
  const char* code;
  const char* message;
};

std::ostream& operator<<(std::ostream& out, const ConversionCase& c) {
  return out << c.message;
}

class StorageErrorConversionTest : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(StorageErrorConversionTest, ReachesTheInterfaceWithTheKindsCodeAndPrefix) {
  const CommandError command = CommandError::from(to_app_error(GetParam().error));
  EXPECT_EQ(command.code, GetParam().code);
  EXPECT_EQ(command.message, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StorageErrorConversionTest,
    ::testing::Values(ConversionCase{StorageError::database("disk I/O error"), "storage",
                                     "storage error: database operation failed: disk I/O error"},
                      ConversionCase{StorageError::migration("m"), "storage",
                                     "storage error: database migration failed: m"},
                      ConversionCase{StorageError::io("no space"), "storage",
                                     "storage error: filesystem operation failed: no space"},
                      ConversionCase{StorageError::serialization("bad"), "storage",
                                     "storage error: stored data could not be decoded: bad"},
                      ConversionCase{StorageError::not_found("exchange x was not found"),
                                     "not_found", "not found: exchange x was not found"},
                      ConversionCase{StorageError::invalid_data("invalid port value -1"), "storage",
                                     "storage error: invalid port value -1"},
                      ConversionCase{StorageError::app(AppError::permission_denied("no")),
                                     "permission_denied", "permission denied: no"}));

TEST(StorageErrorTest, AppKindShowsTheCarriedError) {
  const StorageError error = StorageError::app(AppError::unsupported("x"));
  EXPECT_EQ(error.kind(), StorageErrorKind::App);
  EXPECT_EQ(error.to_string(), "operation is not supported yet: x");
  EXPECT_EQ(to_app_error(error), AppError::unsupported("x"));
  EXPECT_FALSE(error.cause());
}

}  // namespace
}  // namespace tamberlow::traffic_storage

/*
 * Keeps the setting in force in one variable, which a guard copies before replacing it and puts
 * back when destroyed, so nested guards must end in reverse order.
 */
#include "tests/support/reporting.hpp"

namespace testsupport {
namespace {

// What the innermost live guard set.
util::Reporting in_force;

void put(const util::Reporting& reporting) {
  in_force = reporting;
  util::set_reporting(reporting);
}

}  // namespace

ScopedReporting::ScopedReporting(const util::Reporting& reporting) : before_(in_force) {
  put(reporting);
}

ScopedReporting::~ScopedReporting() { put(before_); }

void ScopedReporting::set(const util::Reporting& reporting) { put(reporting); }

}  // namespace testsupport

/*
 * Copies the facade's naming fields by position into the drive module's Naming and returns the
 * title built there.
 */
#include "ffi/drive_title.hpp"

#include "drive/naming.hpp"

namespace quelt::ffi::drive {

std::string drive_title(const DriveNaming& naming) {
  return quelt::drive::naming::title(quelt::drive::naming::Naming{
      naming.drive_name, naming.organisation_name, naming.drives, naming.personal, naming.with_organisation});
}

}  // namespace quelt::ffi::drive

// gridrec import: the grids of a netCDF variable as a record file that gridblend reads. It runs
// in the helper gridrec-netcdf (import_run.cpp).
#include "command.h"
#include "grid_layout.h"
#include "import.h"

namespace gridrec {

namespace {

// Describes the import command to the rest of the program: its help, the options it accepts, where
// it runs and which function does the work. No conversion happens here, because run_import is only
// named as the entry point. The help text is a contract in prose, so a change to the checks,
// defaults or exit statuses of the import must be repeated in it by hand. The record size it
// quotes follows from the grid: 25 rows of 12 two-byte values make 600 bytes, and two 4-byte
// length fields bring that to 608.
constexpr const char* help_text =
    "usage: gridrec import IN.nc OUT [--variable NAME] [--index DIM=N]... [--big-endian]\n"
    "                     [--timeout SECONDS]\n"
    "\n"
    "Writes the grids of a netCDF file (classic or netCDF-4) as the record file OUT: each\n"
    "frame becomes 57 records of 25 grid rows, 608 bytes with their length fields. The\n"
    "variable taken holds int16 (short) values and is shaped (frames, 1425 rows, 12 columns)\n"
    "once its length-1 dimensions are dropped (wherever they are: CDO's time, ncecat's\n"
    "record) and each --index has fixed its dimension; (1425, 12) is one frame. It is the\n"
    "only such variable in the file's root group, or the one --variable names.\n"
    "Values are copied as stored (scale_factor, add_offset and _FillValue are not applied).\n"
    "IN.nc must be a regular file (netCDF cannot read a pipe); OUT may be - for standard\n"
    "output. OUT appears only once it is complete. gridrec export writes such files.\n"
    "\n"
    "The file is checked before its values are copied: a classic file must hold all the data\n"
    "its header places, a netCDF-4 file's variable must keep its values in the file itself\n"
    "(not in external or virtual storage) and have every chunk written (frames never written\n"
    "would come back as fill values, which import does not invent), names must be within\n"
    "netCDF's 256 bytes, and OUT's file system must have room for the records.\n"
    "\n"
    "  --variable NAME    the variable to take\n"
    "  --index DIM=N      take position N (from 0) of the extra dimension DIM, such as an\n"
    "                     ensemble member or a time step; repeat it for several dimensions\n"
    "  --big-endian       write OUT big-endian\n"
    "  --timeout SECONDS  give up when the netCDF library makes no progress for this long,\n"
    "                     opening the file or reading a batch of frames (default 60)\n"
    "\n"
    "Examples: a file that CDO or NCO gave a length-1 dimension, and member 2 of an ensemble:\n"
    "  ncecat out.nc cat.nc && gridrec import cat.nc back.dat   # back.dat equals out.dat\n"
    "  gridrec import ens.nc m2.dat --index member=2            # kap(member, frame, row, col)\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments (an --index DIM the variable lacks, or that holds\n"
    "its rows or columns, or N past its end), or IN.nc is not a regular file; 3 IN.nc could\n"
    "not be read or OUT not written; 4 IN.nc is not a netCDF file, holds no suitable variable,\n"
    "fails the checks above, or makes the netCDF library crash or stop responding (nothing\n"
    "is written).\n";
// The numbers above are typed into the string, not computed from the geometry constants. This
// check stops the build when help_spells_geometry turns false, so the text has to be corrected
// together with the constants.
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// The flag tells whether the option takes a value, which is why only --big-endian has false. An
// option described in the help must have its row here too.
constexpr option_spec options[] = {
      {"--variable", true}, {"--index", true}, {"--big-endian", false}, {"--timeout", true}};

}  // namespace

// A const object at namespace scope is local to its source file by default, so extern is needed
// for other files to refer to this one. The designated initialisers must stay in the order in
// which the struct declares its members. The info, make and png commands leave .where out and get
// its default.
extern const command command_import = {
    .name = "import",
    .summary =
        "  import IN.nc OUT [--variable NAME] [--index DIM=N]... [--big-endian]\n"
        "                      write the grids of a netCDF variable as a record file\n",
    .help = help_text,
    .options = options,
    .where = runs_in::netcdf_helper,
    .run = GRIDREC_HELPER_RUN(run_import),
};

}  // namespace gridrec

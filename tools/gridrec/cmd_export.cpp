// gridrec export: a record file of whole frames as a netCDF-4 file, for the tools of the field
// (xarray, CDO, NCO, ncview, GDAL). It runs in the helper gridrec-netcdf (export_run.cpp).
#include "command.h"
#include "export.h"
#include "grid_layout.h"

namespace gridrec {

namespace {

// Declares the export command as data: a help text, a table of options and the command object that
// ties them together, with no conversion work done here. Unlike diff and dump, which set .run to a
// function next to their tables, it marks itself for the netCDF helper and names run_export
// through GRIDREC_HELPER_RUN. The help, the table and run_export have to be kept in step by hand,
// because nothing here derives one from another: a new option needs an entry in the table, a
// paragraph in the help and code that acts on it.
constexpr const char* help_text =
    "usage: gridrec export IN OUT.nc [--deflate N] [--fill-value V] [--big-endian]\n"
    "                      [--time-units UNITS [--time-start V] [--time-step V]\n"
    "                      [--calendar NAME]] [--like TEMPLATE.nc] [--name NAME]\n"
    "                      [--attr NAME=VALUE]... [--var-attr NAME=VALUE]...\n"
    "                      [--timeout SECONDS]\n"
    "\n"
    "Writes the record file IN as the netCDF-4 file OUT.nc: the int16 variable\n"
    "kap(frame, row, col) holds every frame of IN as a grid of 1425 rows and 12 columns, with\n"
    "the 1-based coordinate variables frame, row and col and CF-1.10 global attributes\n"
    "(title, source, history). IN must be whole frames of 57 records of 600 bytes each, as\n"
    "gridblend reads and writes them; IN may be - for standard input. OUT.nc must be a\n"
    "regular file (netCDF cannot write to a pipe); it appears only once it is complete, and\n"
    "replaces an existing file as the other commands do (its mode is kept, a file you may not\n"
    "write is refused).\n"
    "\n"
    "  --deflate N      compress kap at level N, 1 (fast) to 9 (small), with the shuffle\n"
    "                   filter, one chunk per frame; 0 (the default) stores it uncompressed\n"
    "  --fill-value V   kap's _FillValue, -32768 to 32767: the value that netCDF4-python,\n"
    "                   xarray and CDO all read as missing. By default, a value IN does not\n"
    "                   hold (-32768 if free, else the lowest free one), so they all read\n"
    "                   every value as stored, -32767 included; IN holding every value gets\n"
    "                   -32768 and a note\n"
    "  --big-endian     IN is big-endian\n"
    "  --time-units UNITS\n"
    "                   give the frames CF times: the record dimension and its coordinate\n"
    "                   variable become time(time), doubles with standard_name time, these\n"
    "                   units (\"days since 2000-01-01\"; seconds, minutes, hours or days since a\n"
    "                   date, with a time and a time zone if wanted), a calendar and axis T,\n"
    "                   so that CDO and xarray read dates; kap becomes kap(time, row, col)\n"
    "  --time-start V   the time of the first frame (default 0)\n"
    "  --time-step V    the time between frames (default 1; not 0 when there are two frames)\n"
    "  --calendar NAME  standard (the default), gregorian, proleptic_gregorian, julian,\n"
    "                   noleap, 365_day, all_leap, 366_day or 360_day\n"
    "  --like TEMPLATE.nc\n"
    "                   look like the netCDF file TEMPLATE.nc, whose grid variable is shaped\n"
    "                   (..., 1425, 12): take its name and attributes, the global attributes,\n"
    "                   the names of its row and column dimensions and the variables on those\n"
    "                   alone (such as lat(y, x) and lon(y, x), or y(y) and x(x)) with their\n"
    "                   attributes and values, in place of row(row) and col(col), and the\n"
    "                   scalar variable its grid_mapping names; names of variables not copied\n"
    "                   (bounds, cell measures, the template's time without --time-units)\n"
    "                   are dropped from the copied attributes, each with a note. history gets\n"
    "                   this command as a new first line. The template's _FillValue is kept\n"
    "                   when IN does not hold it (otherwise the usual choice applies, with a\n"
    "                   note), and its missing_value, valid_min, valid_max and valid_range are\n"
    "                   dropped, with a note, when they would mask values IN holds. The grid\n"
    "                   variable is the template's one grid-shaped variable with frames (of\n"
    "                   16-bit integers, if several), or the one --name names\n"
    "  --name NAME      the grid variable's name (default kap, or the template's)\n"
    "  --attr NAME=VALUE\n"
    "                   a global text attribute, such as institution=... (repeatable; the\n"
    "                   last of a name wins, over the template's too); history=TEXT gives\n"
    "                   the earlier history, below this command's line\n"
    "  --var-attr NAME=VALUE\n"
    "                   a text attribute of the grid variable, such as units=K, standard_name\n"
    "                   or long_name (repeatable). Names follow netCDF's rules; names\n"
    "                   beginning with _ are reserved and refused (the _FillValue is\n"
    "                   --fill-value's), and so are missing_value, valid_min, valid_max,\n"
    "                   valid_range, scale_factor and add_offset, which must be numbers of\n"
    "                   the variable's type, not text\n"
    "  --timeout SECONDS\n"
    "                   give up when the netCDF library makes no progress for this long\n"
    "                   (default 60)\n"
    "\n"
    "Examples: dates for CDO, units and a name, and a file made to look like the one imported:\n"
    "  gridrec export out.dat out.nc --time-units \"days since 2000-01-01\" --calendar noleap\n"
    "  gridrec export out.dat out.nc --name tas --var-attr units=K --attr institution=ACME\n"
    "  gridrec import in.nc in.dat && ... && gridrec export out.dat out.nc --like in.nc\n"
    "\n"
    "Exit status: 0 written; 2 bad arguments; 3 IN or TEMPLATE.nc could not be read or OUT.nc\n"
    "not written (a full disk, or the netCDF library crashing or stopping responding); 4 IN is\n"
    "not whole frames of 600-byte records, or is a netCDF or HDF5 file, or TEMPLATE.nc is not a\n"
    "netCDF file with one grid-shaped variable, fails import's checks, or is past export's\n"
    "limits (1000 attributes a variable, 1 MiB an attribute, 100 variables to copy, 64 MiB in\n"
    "all), or makes the netCDF library crash or stop responding (nothing is written).\n";
// The text above repeats the grid's sizes as plain digits, so a change to the constants would
// leave it wrong without any other sign; this turns that into a build error. The numbers also
// depend on each other: 57 records of 25 rows make the 1425 rows, and 25 rows of 12 values of 2
// bytes make the 600 bytes of a record. Changing one of them therefore means going through the
// whole help text, including the shape that --like expects of a template.
static_assert(help_spells_geometry, "help_text spells the grid's numbers");

// true marks an option that is followed by a value, as in --deflate 5. --big-endian is the only
// one that stands alone. --attr and --var-attr may be given several times according to the help,
// but nothing in their entries sets them apart from the others, so code that reads them must not
// stop at a single value. Limits that the help states, such as 1 to 9 for compression or the list
// of calendars, are not expressed in this table either.
constexpr option_spec options[] = {
      {"--deflate", true},    {"--big-endian", false}, {"--timeout", true},
      {"--fill-value", true}, {"--time-units", true},  {"--time-start", true},
      {"--time-step", true},  {"--calendar", true},    {"--like", true},
      {"--name", true},       {"--attr", true},        {"--var-attr", true}};

}  // namespace

// extern gives this const object external linkage, so that other source files can refer to it by
// name. .where and .run_args belong together: the first says that the command runs in the netCDF
// helper, the second gives the function to run there, and .run is not set at all. Designated
// initializers must follow the order in which the members are declared, so a new field has to go
// in at its proper place. The summary is two lines that each end in a newline, with the second
// indented to the description column, as in the other commands.
extern const command command_export = {
    .name = "export",
    .summary =
        "  export IN OUT.nc [--deflate N] [--time-units U] [--like T.nc] [--big-endian]\n"
        "                      write a file as the netCDF-4 variable kap(frame, row, col)\n",
    .help = help_text,
    .options = options,
    .where = runs_in::netcdf_helper,
    .run_args = GRIDREC_HELPER_RUN(run_export),
};

}  // namespace gridrec

// gridblend._core: the record reader, the weight reader and the blend kernel of gridblend,
// bound for Python. Every failure becomes a Python exception carrying gridblend's error
// number; nothing here may end the interpreter.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blend/blend.h"
#include "blend/geometry.h"
#include "diag/diag.h"
#include "freeform/freeform.h"
#include "recio/record_format.h"
#include "recio/record_reader.h"
#include "recio/unit.h"
#include "tools/gridrec/output_file.h"

namespace py = pybind11;
namespace geo = blend::geometry;

namespace {

constexpr int read_unit = 1;  // the reports name unit 1, as for gridblend's first input

// The run-time's report of `number`, its unit and file filled in.
std::string report_text(int number, int unit, const std::string& file) {
  const char* t = diag::lookup_message(number).text;
  std::string out;
  bool unit_done = false;
  for (const char* p = t; *p; ++p) {
    if (p[0] == '%' && (p[1] == 'd' || p[1] == 's')) {
      if (p[1] == 'd' && !unit_done) {
        out += std::to_string(unit);
        unit_done = true;
      } else {
        out += file;
      }
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

// Raises gridblend.<cls>(number, text, file, record) from the package's errors module.
[[noreturn]] void raise_error(const char* cls, int number, const std::string& text,
                              const std::string& file, std::optional<long long> record) {
  py::object type = py::module_::import("gridblend.errors").attr(cls);
  py::object value = record ? type(number, text, file, *record) : type(number, text, file, py::none());
  PyErr_SetObject(type.ptr(), value.ptr());
  throw py::error_already_set();
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

recio::byte_order parse_order(const std::string& s) {
  if (s == "little" || s == "native") return recio::byte_order::native;
  if (s == "big") return recio::byte_order::big;
  throw py::value_error("byte_order must be \"little\", \"big\" or \"native\", not \"" + s + "\"");
}

// The whole frames of a record file (or pipe), at most frame_limit, read record by record by
// gridblend's own reader into `values` (emptied first, its capacity kept). Returns the frames.
// With first_frame, the file must be plain 608-byte records (the caller checked): reading
// starts at that frame's offset.
std::size_t read_frames(const std::string& path, const std::string& order_name,
                        std::optional<std::size_t> frame_limit, std::vector<std::int16_t>& values,
                        std::size_t first_frame = 0) {
  const recio::byte_order order = parse_order(order_name);
  struct stat in_st;
  const bool regular = ::stat(path.c_str(), &in_st) == 0 && S_ISREG(in_st.st_mode);
  if (first_frame > 0 && !regular)
    throw py::value_error("a start frame needs a regular file: " + path);
  values.clear();
  if (regular) {
    // No more than the frames asked for: a reused buffer would keep the excess.
    std::size_t want = static_cast<std::size_t>(in_st.st_size) / geo::record_bytes * geo::values_per_record +
                       geo::values_per_record;
    if (frame_limit && *frame_limit < want / geo::values_per_frame)
      want = *frame_limit * geo::values_per_frame;
    values.reserve(want);
  }

  std::size_t records = 0;
  bool clean_end = false;
  int error = 0;
  {
    // Without the interpreter lock: a pipe's writer may be a thread of this process, and
    // readers share no state, so other threads read their files meanwhile.
    py::gil_scoped_release unlocked;
    recio::record_reader reader;
    error = reader.open(path.c_str(), order).error;
    if (!error && first_frame > 0)
      error = reader.seek(std::uint64_t{first_frame} * geo::records_per_frame * geo::record_bytes).error;
    const std::size_t limit = frame_limit.value_or(SIZE_MAX);
    for (std::size_t frames = 0; !error && frames < limit; ++frames) {
      values.resize(values.size() + geo::values_per_frame);
      std::int16_t* frame = values.data() + values.size() - geo::values_per_frame;
      for (int r = 0; !error && r < geo::records_per_frame; ++r) {
        error = reader.read(std::as_writable_bytes(std::span(frame + r * geo::values_per_record,
                                                             geo::values_per_record)),
                            sizeof(std::int16_t)).error;
        if (!error) ++records;
      }
    }
    // An end of file at a frame boundary, with every byte read, is the file's end.
    if (error == diag::err::end_of_file && records % geo::records_per_frame == 0 && records > 0)
      clean_end = reader.at_end();
  }
  if (error && !clean_end) {
    raise_error("RecordFileError", error, report_text(error, read_unit, absolute(path)), path,
                static_cast<long long>(first_frame * geo::records_per_frame + records + 1));
  }
  return records / geo::records_per_frame;
}

py::array_t<std::int16_t> read_records(const std::string& path, const std::string& order_name,
                                       std::optional<std::size_t> frame_limit,
                                       std::size_t first_frame = 0) {
  std::vector<std::int16_t> values;
  const std::size_t frames = read_frames(path, order_name, frame_limit, values, first_frame);
  py::array_t<std::int16_t> out({frames, std::size_t{geo::rows}, std::size_t{geo::columns}});
  std::memcpy(out.mutable_data(), values.data(), frames * geo::values_per_frame * sizeof(std::int16_t));
  return out;
}

// ---- Writing ----------------------------------------------------------------------------

[[noreturn]] void raise_os(int e, const std::string& what, const std::string& path) {
  py::object type = py::module_::import("gridblend.errors").attr("OutputError");
  py::object value = type(e, what + ": " + std::strerror(e), path);
  PyErr_SetObject(type.ptr(), value.ptr());
  throw py::error_already_set();
}

// Frames as records of 600 bytes with their length fields, under a temporary name beside
// `path` renamed into place (an existing file's mode kept). Refuses to replace an input.
void write_records(const std::string& path, const std::int16_t* data, std::size_t frames,
                   recio::byte_order order, const std::vector<std::string>& inputs) {
  struct stat out_st;
  if (::stat(path.c_str(), &out_st) == 0) {
    for (const std::string& in : inputs) {
      struct stat in_st;
      if (::stat(in.c_str(), &in_st) == 0 && in_st.st_dev == out_st.st_dev &&
          in_st.st_ino == out_st.st_ino) {
        py::object type = py::module_::import("gridblend.errors").attr("OutputError");
        py::object value = type(EINVAL, path + " is the input " + in + ": not replaced", path);
        PyErr_SetObject(type.ptr(), value.ptr());
        throw py::error_already_set();
      }
    }
  }
  int e = 0;
  std::string what;
  {
    py::gil_scoped_release unlocked;
    gridrec::output_file out;
    std::vector<std::byte> rec(geo::record_bytes);
    e = out.open(path);
    what = "cannot create the output";
    const std::size_t records = frames * geo::records_per_frame;
    for (std::size_t r = 0; !e && r < records; ++r) {
      recio::encode_length(rec.data(), geo::payload_bytes, order);
      std::memcpy(rec.data() + recio::length_field_size, data + r * geo::values_per_record,
                  geo::payload_bytes);
      if (order == recio::byte_order::big)
        recio::swap_items16(rec.data() + recio::length_field_size, geo::values_per_record);
      recio::encode_length(rec.data() + recio::length_field_size + geo::payload_bytes,
                           geo::payload_bytes, order);
      e = out.write(rec);
      what = "cannot write the output";
    }
    if (!e) {
      e = out.commit();
      what = "cannot finish the output";
    }
  }
  if (e) raise_os(e, what, path);
}

using frames_array = py::array_t<std::int16_t, py::array::c_style | py::array::forcecast>;

std::size_t frames_of(const py::array& a, const char* name) {
  if (a.ndim() != 3 || a.shape(1) != geo::rows || a.shape(2) != geo::columns)
    throw py::value_error(std::string(name) + " must have the shape (frames, 1425, 12)");
  return static_cast<std::size_t>(a.shape(0));
}

void write_py(const std::string& path, py::array array, const std::string& order,
              const std::vector<std::string>& inputs) {
  if (!py::dtype::of<std::int16_t>().is(array.dtype()) &&
      !array.dtype().equal(py::dtype::of<std::int16_t>()))
    throw py::type_error("the array must be numpy.int16, not " +
                         std::string(py::str(array.dtype())));
  frames_array a = frames_array::ensure(array);
  const std::size_t frames = frames_of(a, "the array");
  write_records(path, a.data(), frames, parse_order(order), inputs);
}

// ---- Weights ----------------------------------------------------------------------------

// The two weights of a text, read by gridblend's free-form scanner as it reads standard input
// holding the text and a newline. Returns 0 and the weights, or the reader's error number.
py::tuple read_weights(const std::string& text) {
  const std::string contents = text + "\n";
  const int fd = ::memfd_create("gridblend-weights", MFD_CLOEXEC);
  if (fd < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
  }
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t w = ::write(fd, contents.data() + done, contents.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      PyErr_SetFromErrno(PyExc_OSError);
      throw py::error_already_set();
    }
    done += static_cast<std::size_t>(w);
  }
  ::lseek(fd, 0, SEEK_SET);

  float w[2] = {0.0f, 0.0f};
  float* const items[] = {&w[0], &w[1]};
  const int error = freeform::free_form_read_file(fd, items).error;
  if (error) {
    raise_error("WeightsError", error, report_text(error, recio::stdin_unit, "<text>"), text,
                std::nullopt);
  }
  py::object f32 = py::module_::import("numpy").attr("float32");
  return py::make_tuple(f32(w[0]), f32(w[1]));
}

// ---- Blending ---------------------------------------------------------------------------

float weight_value(py::handle w, const char* name) {
  py::object f32 = py::module_::import("numpy").attr("float32");
  if (py::isinstance(w, f32)) return w.cast<float>();
  throw py::type_error(std::string(name) +
                       " must be a numpy.float32 (or the weights given as text): a Python float "
                       "or float64 would be rounded without notice; pass numpy.float32(x) or "
                       "the text gridblend reads, e.g. \"0.75 0.25\"");
}

py::array blend_py(py::array a, py::array b, py::handle w1h, py::handle w2h, py::object out) {
  const float w1 = weight_value(w1h, "w1"), w2 = weight_value(w2h, "w2");
  const auto i16 = py::dtype::of<std::int16_t>();
  if (!a.dtype().equal(i16) || !b.dtype().equal(i16))
    throw py::type_error("blend takes numpy.int16 arrays");
  if (a.ndim() != b.ndim() || !std::equal(a.shape(), a.shape() + a.ndim(), b.shape()))
    throw py::value_error("the two arrays differ in shape");
  // The kernel runs over contiguous memory; a strided input is copied once.
  frames_array ca = frames_array::ensure(a), cb = frames_array::ensure(b);
  py::array_t<std::int16_t> result;
  if (out.is_none()) {
    result = py::array_t<std::int16_t>(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
  } else {
    py::array o = out.cast<py::array>();
    if (!o.dtype().equal(i16) || o.ndim() != a.ndim() ||
        !std::equal(a.shape(), a.shape() + a.ndim(), o.shape()) ||
        !(o.flags() & py::array::c_style) || !o.writeable())
      throw py::value_error("out must be a writable C-contiguous numpy.int16 array of the inputs' shape");
    result = py::reinterpret_borrow<py::array_t<std::int16_t>>(o);
  }
  const std::size_t n = static_cast<std::size_t>(ca.size());
  const std::int16_t* pa = ca.data();
  const std::int16_t* pb = cb.data();
  std::int16_t* po = result.mutable_data();
  {
    py::gil_scoped_release unlocked;
    blend::blend_elements(pa, pb, po, n, w1, w2);
  }
  return result;
}

// One pair of inputs, read once, blended with each job's weights into its output.
void blend_files_py(const std::string& in1, const std::string& in2, py::list jobs,
                    const std::string& order_name) {
  const recio::byte_order order = parse_order(order_name);
  struct job {
    float w1, w2;
    std::string out;
  };
  std::vector<job> parsed;
  for (py::handle j : jobs) {
    py::tuple t = py::reinterpret_borrow<py::object>(j).cast<py::tuple>();
    if (t.size() == 2) {  // (weight text, out)
      py::tuple w = read_weights(t[0].cast<std::string>());
      parsed.push_back({w[0].cast<float>(), w[1].cast<float>(), t[1].cast<std::string>()});
    } else if (t.size() == 3) {
      parsed.push_back({weight_value(t[0], "w1"), weight_value(t[1], "w2"), t[2].cast<std::string>()});
    } else {
      throw py::value_error("each job is (w1, w2, out) or (weight_text, out)");
    }
  }
  // The buffers stay with the thread from call to call: a worker blending pair after pair
  // reuses its pages instead of faulting in fresh ones (dask's nanny sets
  // MALLOC_TRIM_THRESHOLD_, which makes every large allocation a fresh mapping).
  thread_local std::vector<std::int16_t> a, b, blended;
  // The frames gridblend blends, and not a record more: what follows them is never read.
  const std::size_t fa = read_frames(in1, order_name, std::size_t{geo::frames}, a);
  const std::size_t fb = read_frames(in2, order_name, std::size_t{geo::frames}, b);
  // gridblend blends its fixed number of frames; fewer in either input is its end of file.
  if (fa < geo::frames || fb < geo::frames) {
    const std::string& shorter = fa < geo::frames ? in1 : in2;
    const std::size_t have = fa < geo::frames ? fa : fb;
    raise_error("RecordFileError", diag::err::end_of_file,
                report_text(diag::err::end_of_file, fa < geo::frames ? 1 : 2, absolute(shorter)),
                shorter, static_cast<long long>(have * geo::records_per_frame + 1));
  }
  const std::size_t n = std::size_t{geo::frames} * geo::values_per_frame;
  blended.resize(n);
  const std::vector<std::string> inputs = {in1, in2};
  for (const job& j : parsed) {
    {
      py::gil_scoped_release unlocked;
      blend::blend_elements(a.data(), b.data(), blended.data(), n, j.w1, j.w2);
    }
    write_records(j.out, blended.data(), geo::frames, order, inputs);
  }
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "gridblend's record reader, weight reader and blend kernel";
  m.attr("FRAMES") = geo::frames;
  m.attr("ROWS") = geo::rows;
  m.attr("COLUMNS") = geo::columns;
  m.attr("RECORDS_PER_FRAME") = geo::records_per_frame;
  m.def("read", &read_records, py::arg("path"), py::arg("byte_order") = "little",
        py::arg("frames") = py::none(), py::arg("first_frame") = 0);
  m.def("write", &write_py, py::arg("path"), py::arg("array"), py::arg("byte_order") = "little",
        py::arg("inputs") = std::vector<std::string>{});
  m.def("weights", &read_weights, py::arg("text"));
  m.def("blend", &blend_py, py::arg("a"), py::arg("b"), py::arg("w1"), py::arg("w2"),
        py::arg("out") = py::none());
  m.def("blend_files", &blend_files_py, py::arg("in1"), py::arg("in2"), py::arg("jobs"),
        py::arg("byte_order") = "little");
  m.def("kernel_path", [] { return std::string(blend::blend_path()); });
}

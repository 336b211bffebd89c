// Read.aux's field parser on hand-made auxiliary areas, in an interpreter of
// this process: the type letters the BAM reader never lets through (d, F, D,
// unknown ones) and fields that run past the record, which must raise
// instead of reading beyond it.

#include "algo/python/ScriptModule.h"

#include <string>

#include <gtest/gtest.h>

namespace {

class AuxFields : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }

  // repr() of the result, or "TypeName: message" of the exception raised.
  static std::string show(const std::string& bytes, const char* wanted = nullptr) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
    PyObject* r = script::auxFields(p, p + bytes.size(), wanted);
    std::string text;
    if (!r) {
      PyObject *type, *value, *trace;
      PyErr_Fetch(&type, &value, &trace);
      PyObject* s = PyObject_Str(value);
      text = std::string(reinterpret_cast<PyTypeObject*>(type)->tp_name) + ": " + PyUnicode_AsUTF8(s);
      Py_XDECREF(s);
      Py_XDECREF(type);
      Py_XDECREF(value);
      Py_XDECREF(trace);
      return text;
    }
    PyObject* s = PyObject_Repr(r);
    text = PyUnicode_AsUTF8(s);
    Py_DECREF(s);
    Py_DECREF(r);
    return text;
  }
};

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += char(x);
  return s;
}

TEST_F(AuxFields, TypesAndFaults) {
  const std::string d = "XdD" + std::string("\0\0\0\0\0\0\x02\x40", 8);  // 2.25 as a little-endian double
  struct Case {
    std::string area;
    const char* wanted;
    std::string shown;
  } cases[] = {
      {"XAAx" + d, nullptr, "[('XA', 'x'), ('Xd', 2.25)]"},
      {"XdF" + bytes({0, 0, 0xc0, 0x3f}) + "Xed" + d.substr(3), nullptr, "[('Xd', 1.5), ('Xe', 2.25)]"},
      {"XZZab" + bytes({0}) + "XBBc" + bytes({2, 0, 0, 0, 0xff, 7}), "XB", "(-1, 7)"},
      {"XZZab" + bytes({0}), "NO", "None"},
      {"", nullptr, "[]"},
      {"XQq1234", nullptr, "TypeError: Unknown auxiliary data type 'q'"},
      {"XBBq" + bytes({1, 0, 0, 0, 1}), nullptr, "TypeError: Unknown auxiliary data type 'q'"},
      {"XBBc" + bytes({0xe8, 3, 0, 0, 1, 2}), nullptr,
       "ValueError: Malformed auxiliary field XB: the array runs past the record"},
      {"XBBI" + bytes({0, 0, 0}), nullptr,
       "ValueError: Malformed auxiliary field XB: the array header is cut short"},
      {"XBBI" + bytes({0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4}), nullptr,
       "ValueError: Malformed auxiliary field XB: the array runs past the record"},
      {"XZZno end", nullptr, "ValueError: Malformed auxiliary field XZ: the text has no end"},
      {"XIi" + bytes({1, 2}), nullptr, "ValueError: Malformed auxiliary field XI: the value runs past the record"},
      {"XAAxX", nullptr, "ValueError: Malformed auxiliary data: a field is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(show(c.area, c.wanted), c.shown);
  }
}

}  // namespace

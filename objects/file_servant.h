/*
 * Serves an IKelFile as the CORBA File object. Each operation names one COM method by member
 * pointer and passes it to the inherited helper that fits its result: invoke where nothing comes
 * back, otherwise variantResult, stringResult, longResult or childResult. The operations that
 * carry a Variant appear a second time in variantOp, under their request names, so both places
 * must name the same COM method.
 */
#pragma once

#include "variable_owner_servant.h"

class FileServant : public VariableOwnerServant<FileServant, POA_KelProv::File, IKelFile> {
  using P = IKelFile;
  using W = const CORBA::WChar*;

 public:
  // Attributes are listed under their wire names, so reading value arrives as _get_value and
  // writing it as _set_value; the base's variantOp is handed along for names outside this list.
  static VariantRun<FileServant> variantOp(const char* op) {
    return findVariantOp<FileServant>(
        op,
        {{"getFileNames", variantCall<FileServant, &P::GetFileNames>},
         {"_get_dateCreated", variantCall<FileServant, &P::get_DateCreated>},
         {"_get_dateLastAccessed", variantCall<FileServant, &P::get_DateLastAccessed>},
         {"_get_dateLastModified", variantCall<FileServant, &P::get_DateLastModified>},
         {"_get_value", variantCall<FileServant, &P::get_Value>},
         {"_set_value", variantCall<FileServant, &P::put_Value>}},
        &VariableOwnerServant::variantOp);
  }

  KelProv::Variant* getFileNames(W option) override {
    return variantResult(&P::GetFileNames, option);
  }
  KelProv::File_ptr getFile(W name, W option) override;
  void copy(W name, W option) override { invoke(&P::Copy, name, option); }
  void deleteFile(W option) override { invoke(&P::Delete, option); }
  void move(W name, W option) override { invoke(&P::Move, name, option); }
  CORBA::WChar* run(W option) override { return stringResult(&P::Run, option); }

  KelProv::Variant* dateCreated() override { return variantResult(&P::get_DateCreated); }
  KelProv::Variant* dateLastAccessed() override { return variantResult(&P::get_DateLastAccessed); }
  KelProv::Variant* dateLastModified() override { return variantResult(&P::get_DateLastModified); }
  CORBA::WChar* path() override { return stringResult(&P::get_Path); }
  CORBA::Long size() override { return longResult(&P::get_Size); }
  CORBA::WChar* fileType() override { return stringResult(&P::get_FileType); }
  KelProv::Variant* value() override { return variantResult(&P::get_Value); }
  void value(const KelProv::Variant& v) override { invoke(&P::put_Value, v); }
};

// Must stand before anything that instantiates ChildServant for IKelFile, since C++ forbids
// specializing a template after its implicit instantiation.
template <>
struct ChildServant<IKelFile> {
  using type = FileServant;
  static constexpr const char* kind = "file";  // in an object's path
};

// Defined after the trait so a file can hand out files.
inline KelProv::File_ptr FileServant::getFile(W name, W option) {
  return childResult(&P::GetFile, name, option);
}

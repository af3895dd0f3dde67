#pragma once

#include "variable_servant.h"

class FileServant : public ServantFrame<FileServant, POA_KelProv::File, IKelFile> {
  using P = IKelFile;
  using W = const CORBA::WChar*;

 public:
  KelProv::Variant* getFileNames(W option) override {
    return variantResult(&P::GetFileNames, option);
  }
  KelProv::Variant* getVariableNames(W option) override {
    return variantResult(&P::GetVariableNames, option);
  }
  KelProv::File_ptr getFile(W name, W option) override;
  KelProv::Variable_ptr getVariable(W name, W option) override {
    return childResult(&P::GetVariable, name, option);
  }
  void copy(W name, W option) override { invoke(&P::Copy, name, option); }
  void deleteFile(W option) override { invoke(&P::Delete, option); }
  KelProv::Variant* execute(W command, const KelProv::Variant& param) override {
    return variantResult(&P::Execute, command, param);
  }
  void move(W name, W option) override { invoke(&P::Move, name, option); }
  CORBA::WChar* run(W option) override { return stringResult(&P::Run, option); }

  CORBA::WChar* name() override { return stringResult(&P::get_Name); }
  CORBA::Long type() override { return longResult(&P::get_Type); }
  CORBA::WChar* help() override { return stringResult(&P::get_Help); }
  KelProv::Variant* dateCreated() override { return variantResult(&P::get_DateCreated); }
  KelProv::Variant* dateLastAccessed() override {
    return variantResult(&P::get_DateLastAccessed);
  }
  KelProv::Variant* dateLastModified() override {
    return variantResult(&P::get_DateLastModified);
  }
  CORBA::WChar* path() override { return stringResult(&P::get_Path); }
  CORBA::Long size() override { return longResult(&P::get_Size); }
  CORBA::WChar* fileType() override { return stringResult(&P::get_FileType); }
  KelProv::Variant* value() override { return variantResult(&P::get_Value); }
  void value(const KelProv::Variant& v) override { invoke(&P::put_Value, v); }
  KelProv::Variant* id() override { return variantResult(&P::get_Id); }
  void id(const KelProv::Variant& v) override { invoke(&P::put_Id, v); }
};

template <>
struct ChildServant<IKelFile> {
  using type = FileServant;
};

// Defined after the trait so a file can hand out files.
inline KelProv::File_ptr FileServant::getFile(W name, W option) {
  return childResult(&P::GetFile, name, option);
}

#include "common/sync_objects.hpp"

#include <algorithm>

#include "common/text_utils.hpp"

namespace kestrune {

void TQFCriticalSection::BeginRead(bool useSync) {
  if (useSync) FCS.lock();
}
void TQFCriticalSection::EndRead(bool useSync) {
  if (useSync) FCS.unlock();
}
void TQFCriticalSection::BeginWrite(bool useSync) {
  if (useSync) FCS.lock();
}
void TQFCriticalSection::EndWrite(bool useSync) {
  if (useSync) FCS.unlock();
}

namespace {
void checkIndex(const std::vector<std::string>& list, int index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
}
}  // namespace

int TThreadStringList::Add(const std::string& s) {
  std::lock_guard g(FLock);
  FStringList.push_back(s);
  return static_cast<int>(FStringList.size()) - 1;
}

void TThreadStringList::AddStrings(const TStrings& strings) {
  std::lock_guard g(FLock);
  FStringList.insert(FStringList.end(), strings.begin(), strings.end());
}

void TThreadStringList::Delete(int index) {
  std::lock_guard g(FLock);
  checkIndex(FStringList, index);
  FStringList.erase(FStringList.begin() + index);
}

void TThreadStringList::Clear() {
  std::lock_guard g(FLock);
  FStringList.clear();
}

void TThreadStringList::Exchange(int index1, int index2) {
  std::lock_guard g(FLock);
  checkIndex(FStringList, index1);
  checkIndex(FStringList, index2);
  std::swap(FStringList[index1], FStringList[index2]);
}

void TThreadStringList::Insert(int index, const std::string& s) {
  std::lock_guard g(FLock);
  if (index != static_cast<int>(FStringList.size())) checkIndex(FStringList, index);
  FStringList.insert(FStringList.begin() + index, s);
}

int TThreadStringList::IndexOf(const std::string& s) {
  std::lock_guard g(FLock);
  auto it = std::find(FStringList.begin(), FStringList.end(), s);
  return it == FStringList.end() ? -1 : static_cast<int>(it - FStringList.begin());
}

int TThreadStringList::IndexOfName(const std::string& name) {
  std::lock_guard g(FLock);
  return kestrune::IndexOfName(FStringList, name);
}

void TThreadStringList::Sort() {
  std::lock_guard g(FLock);
  std::sort(FStringList.begin(), FStringList.end());
}

TThreadStringList::TStrings TThreadStringList::TakeAll() {
  std::lock_guard g(FLock);
  TStrings out;
  out.swap(FStringList);
  return out;
}

std::string TThreadStringList::GetText() {
  std::lock_guard g(FLock);
  std::string text;
  for (const auto& s : FStringList) {
    text += s;
    text += '\n';
  }
  return text;
}

int TThreadStringList::Count() {
  std::lock_guard g(FLock);
  return static_cast<int>(FStringList.size());
}

std::string TThreadStringList::Get(int index) {
  std::lock_guard g(FLock);
  checkIndex(FStringList, index);
  return FStringList[index];
}

}  // namespace kestrune

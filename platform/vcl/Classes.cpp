/*
 * Implements object assignment and the two list containers. Assignment is dispatched twice: the
 * target's Assign hands over to the source's AssignTo, and the base versions raise EConvertError
 * when no override handles the pair. The lists check every index before touching their vectors and
 * raise EListError through one helper. They store raw pointers and never free what these point to.
 */
#include "platform/vcl/Classes.h"

#include <algorithm>
#include <typeinfo>

namespace vcl {

namespace {

[[noreturn]] void IndexError(int index) {
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
}

}  // namespace

void TPersistent::Assign(TPersistent* source) {
    if (source) {
        source->AssignTo(this);
        return;
    }
    throw EConvertError("Cannot assign a nil to a " + std::string(typeid(*this).name()));
}

// Reached when the source's class has no override for this target, so an unsupported copy fails
// loudly rather than doing nothing.
void TPersistent::AssignTo(TPersistent* dest) {
    std::string destName = dest ? typeid(*dest).name() : "nil";
    throw EConvertError("Cannot assign a " + std::string(typeid(*this).name()) + " to a " +
                        destName);
}

void* TList::Get(int index) const {
    if (index < 0 || index >= Count()) IndexError(index);
    return items_[size_t(index)];
}

void TList::Put(int index, void* item) {
    if (index < 0 || index >= Count()) IndexError(index);
    items_[size_t(index)] = item;
}

int TList::Add(void* item) {
    items_.push_back(item);
    return Count() - 1;
}

void TList::Insert(int index, void* item) {
    // Unlike Get or Delete, index may equal Count, which appends: with 3 items, 3 is valid and 4
    // raises.
    if (index < 0 || index > Count()) IndexError(index);
    items_.insert(items_.begin() + index, item);
}

void TList::Delete(int index) {
    if (index < 0 || index >= Count()) IndexError(index);
    items_.erase(items_.begin() + index);
}

int TList::IndexOf(const void* item) const {
    auto it = std::find(items_.begin(), items_.end(), item);
    return it == items_.end() ? -1 : int(it - items_.begin());
}

// Removes just the first match and returns the index it had, or -1 when the item is absent.
int TList::Remove(const void* item) {
    int i = IndexOf(item);
    if (i >= 0) Delete(i);
    return i;
}

String TStringList::Get(int index) const {
    if (index < 0 || index >= Count()) IndexError(index);
    return lines_[size_t(index)].first;
}

void* TStringList::GetObject(int index) const {
    if (index < 0 || index >= Count()) IndexError(index);
    return lines_[size_t(index)].second;
}

int TStringList::AddObject(const String& s, void* obj) {
    lines_.emplace_back(s, obj);
    return Count() - 1;
}

}  // namespace vcl

#pragma once

#include <cstddef>

namespace corvagate {

// How the rule editor's draft list last changed, so that a view repaints what changed and no more.
struct RuleEditorDraftChange {
    enum class Kind {
        // The whole list is new (a load, a persist, a clear, several drafts removed at once).
        replaced,
        // `count` drafts were added from `index` on, the others kept their places.
        appended,
        // The draft at `index` went; those after it moved up by one.
        removed,
        // The draft at `index` changed in place.
        updated,
    };

    Kind kind = Kind::replaced;
    std::size_t index = 0;
    std::size_t count = 0;

    friend bool operator==(const RuleEditorDraftChange&, const RuleEditorDraftChange&) = default;
};

}  // namespace corvagate

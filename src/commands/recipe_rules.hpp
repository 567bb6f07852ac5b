#pragma once
// What a saved recipe may hold: a clean name, a processing task, known output settings and a
// bounded stage list whose kinds fit the task.
#include "types/recipe.hpp"

namespace quellora::commands {

inline constexpr std::size_t kMaxRecipeNameChars = 60;

// Trims the name to at most 60 characters, then checks the name, task, output settings and
// stages; throws Validation with the first failing rule's message.
void clean_and_check_recipe(types::Recipe& recipe);

// Throws Validation when the recipe's task and stages do not agree.
void validate_recipe_stages(const types::Recipe& recipe);

}  // namespace quellora::commands

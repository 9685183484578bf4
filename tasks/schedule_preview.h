#pragma once

namespace tavrix {}  // namespace tavrix

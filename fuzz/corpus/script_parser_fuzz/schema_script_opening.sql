/*
  Tavrix scheduler tables and the database-side code that keeps them.

  This script is run by the Tavrix manager ("Create Tables"). Every object is
  created under an {$ifnotexists} guard, so running it again on a database
  that already has the tables succeeds and changes nothing. Work is committed
  step by step: a table must be committed before rows or code refer to it.

  Tables
    SHD$TASKS   one row per task, written by the manager.
    SHD$LAST    one row per task: LAST_TIME, ERROR_FLAG and the next due
                time NEXT_TIME, kept by the triggers below.
    SHD$LOG     one row per run, written by the service; N and DURATION are
                filled here.
    SHD$TYPES   the captions of the five schedule kinds.
  Generators Gen_Shd$Tasks_Id (task numbers, drawn by the manager) and
  GEN_SHD$LOG_N (SHD$LOG.N). Event SHD_RELOAD, posted whenever SHD$TASKS
  rows are inserted, updated or deleted.

  How NEXT_TIME is counted
  ------------------------
  NEXT_TIME is the earliest run moment of the task's schedule that is
    - at or after the current server time, when the task is inserted or any
      of its schedule columns (SH_TYPE, TASK_ACTIVE, FIRST_RUN, END_RUN,
      ABSOLUTE_TIME, TIME_INTERVAL, DATE_INTERVAL, WEEK_DAY, MONTHS,
      DAY_OR_WEEK, DAY_OF_MONTH) changes;
    - strictly after the current server time, when a run is logged in SHD$LOG.
  Missed run moments are not caught up: a run that overran its next moment,
  or a service that was stopped, continues with the next moment to come.

  Run moments lie between FIRST_RUN 00:00 and the end of END_RUN's day; both
  days count. A NULL FIRST_RUN counts as the day the count starts from
  (today), a NULL END_RUN as no end, a NULL ABSOLUTE_TIME as 00:00.

  Kind 0 (event)     The event starts the task; NEXT_TIME is NEVER.
  Kind 1 (interval)  A fixed grid anchored at FIRST_RUN 00:00: FIRST_RUN +
                     k * TIME_INTERVAL, k = 0, 1, 2 ... TIME_INTERVAL is read
                     as hours and minutes (seconds are ignored); less than a
                     minute counts as one minute. An hourly task therefore
                     runs on the hour, and the length of a run never shifts
                     the cadence.
  Kind 2 (days)      Every DATE_INTERVAL days at ABSOLUTE_TIME, counted from
                     FIRST_RUN: FIRST_RUN + k * DATE_INTERVAL days. A
                     DATE_INTERVAL below 1 (or NULL) counts as 1.
  Kind 3 (weeks)     Every DATE_INTERVAL weeks on WEEK_DAY (0 Sunday ..
                     6 Saturday) at ABSOLUTE_TIME. Weeks run Sunday to
                     Saturday and are counted from the week that holds
                     FIRST_RUN: the run days are S + WEEK_DAY + 7 * DATE_INTERVAL
                     * k, S being the Sunday of FIRST_RUN's week. A run day
                     before FIRST_RUN is skipped (the first run then falls in
                     the next period). A WEEK_DAY outside 0..6 gives NEVER.
  Kind 4 (months)  
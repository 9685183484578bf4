select 1 from T;
#

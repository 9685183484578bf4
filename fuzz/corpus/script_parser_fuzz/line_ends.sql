select 1from T;
commit;insert into T values (2);


create table T (A integer);
commit;
insert into T values (1);

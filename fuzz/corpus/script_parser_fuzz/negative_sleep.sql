{$sleep -5}
commit;

SELECT *
FROM read_parquet('@DATA@/lineitem.parquet')
WHERE l_shipdate BETWEEN DATE '1996-01-01' AND DATE '1996-02-11'
